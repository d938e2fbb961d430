/*
 * Drives the window's navigation decisions with invented addresses, gestures and times, so no web
 * view is needed. Navigation and NewWindow give an answer and also record a user's gesture;
 * Answer, OfferDownload and UserActedLately then weigh that record against the time passed in,
 * which makes the order of calls matter. PageProcessEnded likewise remembers the last reload. The
 * remaining checks call free functions, some of which compare an address with the origin that the
 * fixture sets.
 */
#include "platform/shell/navigation_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/shell/identity.h"

namespace vestrel::shell {
namespace {

using namespace std::chrono_literals;
using Clock = NavigationPolicy::Clock;

// A fixed start to which the tests add their delays, so a limit of ten seconds is checked to the
// millisecond without waiting.
const Clock::time_point t0{std::chrono::hours(1)};

class NavigationPolicyTest : public testing::Test {
 protected:
  // The origin's name is static state, shared by every policy and free function here. Without port
  // 25000 the tables' own addresses would not count as ours, so a new test that uses them needs
  // this fixture as well.
  void SetUp() override { OriginName::Set(25000); }
};

TEST_F(NavigationPolicyTest, WhichAddressesAreOurs) {
  struct Case {
    const char* what;
    const char* uri;
    bool ours;
  } cases[] = {
      {"the origin itself", "https://127.0.0.1:25000", true},
      {"a page of it", "https://127.0.0.1:25000/lesson?id=1", true},
      {"a query on the bare origin", "https://127.0.0.1:25000?x", true},
      {"a fragment on the bare origin", "https://127.0.0.1:25000#top", true},
      {"a blob one of our pages made", "blob:https://127.0.0.1:25000/5e1c", true},
      {"another port whose number starts like ours", "https://127.0.0.1:250001/", false},
      {"a name that starts like ours", "https://127.0.0.1:25000.evil.example/", false},
      {"plain http on our port", "http://127.0.0.1:25000/", false},
      {"localhost on our port", "https://localhost:25000/", false},
      {"a blob of another site", "blob:https://example.org/5e1c", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOurURI(c.uri), c.ours) << c.what;
}

// Navigation is not told whether a frame or the top document is moving. Another site's https
// address therefore loads when there is no gesture, as a frame needs, and it is left to Answer to
// stop such a page if it arrives for the whole window. With a gesture the same kind of address
// goes to the browser.
TEST_F(NavigationPolicyTest, WhereANavigationGoes) {
  struct Case {
    const char* what;
    const char* uri;
    bool gesture;
    NavigationAnswer want;
  } cases[] = {
      {"a link of our page opens in the window", "https://127.0.0.1:25000/lessons", true,
       NavigationAnswer::Load},
      {"our page's script moves to another of our pages", "https://127.0.0.1:25000/x", false,
       NavigationAnswer::Load},
      {"an empty frame", "about:blank", false, NavigationAnswer::Load},
      {"a data: frame", "data:text/html,<p>x", false, NavigationAnswer::Load},
      {"a blob of our page", "blob:https://127.0.0.1:25000/5e1c", true, NavigationAnswer::Load},
      {"another site's frame loads its page", "https://video.example/embed/1", false,
       NavigationAnswer::Load},
      {"a link to another site the user clicked opens in the browser", "https://example.org/help",
       true, NavigationAnswer::OpenInBrowser},
      {"the same in capitals", "HTTPS://EXAMPLE.ORG/", true, NavigationAnswer::OpenInBrowser},
      {"a plain http site the user clicked", "http://example.org/", true,
       NavigationAnswer::OpenInBrowser},
      {"another program's port on this computer, clicked, is no page of ours",
       "https://127.0.0.1:9999/", true, NavigationAnswer::OpenInBrowser},
      {"a mailto: link the user clicked goes nowhere", "mailto:teacher@example.org", true,
       NavigationAnswer::Stop},
      {"a local file is never handed to the system", "file:///etc/passwd", true,
       NavigationAnswer::Stop},
      {"a program's own scheme is never handed to the system", "steam://run/1", true,
       NavigationAnswer::Stop},
      {"a frame's navigation to another scheme", "tel:+70000000000", false, NavigationAnswer::Stop},
  };
  for (const auto& c : cases) {
    // A new policy for each row, so that a gesture in one cannot count as recent in the next.
    NavigationPolicy policy;
    EXPECT_EQ(policy.Navigation(c.uri, c.gesture, t0), c.want) << c.what;
  }
}

// Stricter than Navigation: about:blank is dropped even with a gesture, and so is another site's
// address without one. A page of ours is loaded as foreign whether or not the user clicked, so the
// gesture makes no difference to that answer.
TEST_F(NavigationPolicyTest, WhatANewWindowBecomes) {
  struct Case {
    const char* what;
    const char* uri;
    bool gesture;
    NewWindowAnswer want;
  } cases[] = {
      {"a page of ours opened in a new window (another site's frame did it) loads here "
       "without the session",
       "https://127.0.0.1:25000/account", false, NewWindowAnswer::LoadHereAsForeign},
      {"the same after the user's click", "https://127.0.0.1:25000/account", true,
       NewWindowAnswer::LoadHereAsForeign},
      {"another site's link with target=_blank the user clicked opens in the browser",
       "https://example.org/", true, NewWindowAnswer::OpenInBrowser},
      {"a window another site opens by itself does not open", "https://ads.example/", false,
       NewWindowAnswer::Drop},
      {"a mailto: window the user clicked does not open", "mailto:a@example.org", true,
       NewWindowAnswer::Drop},
      {"a blank window does not open", "about:blank", true, NewWindowAnswer::Drop},
  };
  for (const auto& c : cases) {
    NavigationPolicy policy;
    EXPECT_EQ(policy.NewWindow(c.uri, c.gesture, t0), c.want) << c.what;
  }
}

// The user acts (a navigation with the user's gesture) at 0 s, or not at all; the answer
// comes at `at`.
TEST_F(NavigationPolicyTest, WhatAnAnswerBecomes) {
  // The rows also fix which rule wins. A 204 that names a file is stopped, not saved, even 1 s
  // after a click. A file from another site in a frame is left to the engine without any gesture,
  // while one from our origin in a frame is then not saved.
  struct Case {
    const char* what;
    // Filled by position: the address, whether the answer is for the top document, the status,
    // whether the view can show the type, and whether the answer names a file. The three flags are
    // easy to swap, as the compiler accepts them in any order.
    AnswerFacts facts;
    std::optional<Clock::duration> acted;  // before the answer; nothing: never
    AnswerDecision want;
  } cases[] = {
      {"our page shows",
       {"https://127.0.0.1:25000/", true, 200, true, false},
       std::nullopt,
       AnswerDecision::EngineDecides},
      {"our frame's page shows",
       {"https://127.0.0.1:25000/f", false, 200, true, false},
       std::nullopt,
       AnswerDecision::EngineDecides},
      {"another site's page in a frame shows",
       {"https://video.example/", false, 200, true, false},
       std::nullopt,
       AnswerDecision::EngineDecides},
      {"another site's page never replaces our window",
       {"https://example.org/", true, 200, true, false},
       1s,
       AnswerDecision::Stop},
      {"another site's file in a frame is the engine's to handle",
       {"https://example.org/a.zip", false, 200, false, true},
       std::nullopt,
       AnswerDecision::EngineDecides},
      {"no content after a link went to the browser: the page stays",
       {"https://127.0.0.1:25000/out", true, 204, true, false},
       1s,
       AnswerDecision::Stop},
      {"reset content: the page stays",
       {"https://127.0.0.1:25000/out", true, 205, true, false},
       1s,
       AnswerDecision::Stop},
      {"no content that names a file is no file",
       {"https://127.0.0.1:25000/f", true, 204, false, true},
       1s,
       AnswerDecision::Stop},
      {"a file the user asked for is saved",
       {"https://127.0.0.1:25000/report.pdf", true, 200, true, true},
       1s,
       AnswerDecision::Save},
      {"a type the view cannot show, after a click, is saved",
       {"https://127.0.0.1:25000/data.bin", true, 200, false, false},
       2s,
       AnswerDecision::Save},
      {"a slow file 9 s after the click is saved",
       {"https://127.0.0.1:25000/big.zip", true, 200, true, true},
       9s,
       AnswerDecision::Save},
      {"a file 10 s after the click asks nobody",
       {"https://127.0.0.1:25000/big.zip", true, 200, true, true},
       10s,
       AnswerDecision::NotSavedUnasked},
      {"a file a page sends by itself asks nobody",
       {"https://127.0.0.1:25000/a.exe", true, 200, false, true},
       std::nullopt,
       AnswerDecision::NotSavedUnasked},
      {"a file into our frame by itself asks nobody",
       {"https://127.0.0.1:25000/a.exe", false, 200, true, true},
       std::nullopt,
       AnswerDecision::NotSavedUnasked},
  };
  for (const auto& c : cases) {
    NavigationPolicy policy;
    Clock::time_point at = t0;
    if (c.acted) {
      // Called for its side effect, the gesture recorded at t0; its answer is not needed. With 9s
      // the file arrives while the gesture still counts, with 10s just after it has run out.
      policy.Navigation("https://127.0.0.1:25000/", true, t0);
      at = t0 + *c.acted;
    }
    EXPECT_EQ(policy.Answer(c.facts, at), c.want) << c.what;
  }
}

// What counts as the user's action, and for how long.
TEST_F(NavigationPolicyTest, OnlyTheUsersGestureOpensTheWindowForTenSeconds) {
  // One policy lives through the following steps, so each check depends on the calls before it.
  NavigationPolicy policy;
  EXPECT_FALSE(policy.UserActedLately(t0)) << "before anything happened";
  // Neither this call nor the next carries a gesture. If either were recorded, the check at the
  // same t0 would turn true.
  policy.Navigation("https://127.0.0.1:25000/", false, t0);
  policy.NewWindow("https://ads.example/", false, t0);
  EXPECT_FALSE(policy.UserActedLately(t0)) << "a page's own navigations are no user's action";

  policy.Navigation("https://example.org/", true, t0);  // a click that went to the browser
  EXPECT_TRUE(policy.UserActedLately(t0));
  // The limit itself is outside: 9999 ms after the gesture still counts, 10 s does not.
  EXPECT_TRUE(policy.UserActedLately(t0 + 9999ms));
  EXPECT_FALSE(policy.UserActedLately(t0 + 10s));
  // An answer or a download asked about does not count as an action.
  policy.Answer({"https://127.0.0.1:25000/f", true, 200, false, true}, t0 + 5s);
  policy.OfferDownload("https://127.0.0.1:25000/f", t0 + 5s);
  // Had either call at 5 s renewed the gesture, it would last until 15 s and this check would
  // fail.
  EXPECT_FALSE(policy.UserActedLately(t0 + 10s));

  // A second policy is needed because the first already holds a gesture from t0, which would hide
  // whether NewWindow records one.
  NavigationPolicy windows;
  windows.NewWindow("mailto:a@example.org", true, t0);  // dropped, yet the user acted
  EXPECT_TRUE(windows.UserActedLately(t0 + 1s));
}

TEST_F(NavigationPolicyTest, WhichDownloadsAreOffered) {
  struct Case {
    const char* what;
    const char* uri;
    // Zero and nothing differ: 0s puts a gesture at the very moment of the download, nothing means
    // no gesture at all.
    std::optional<Clock::duration> acted;
    bool offered;
  } cases[] = {
      {"a link with download the user clicked", "https://127.0.0.1:25000/notes.txt", 0s, true},
      {"a page's download 3 s after the user's click", "blob:https://127.0.0.1:25000/5e1c", 3s,
       true},
      {"a download a page of ours starts by itself", "https://127.0.0.1:25000/notes.txt",
       std::nullopt, false},
      {"a page's download 10 s after the click", "https://127.0.0.1:25000/notes.txt", 10s, false},
      // It comes without the session (the verdict), as a browser's would.
      {"another site's frame's download", "https://example.org/a.pdf", std::nullopt, true},
  };
  for (const auto& c : cases) {
    NavigationPolicy policy;
    Clock::time_point at = t0;
    if (c.acted) {
      // The gesture is not tied to an address: this click on the start page also lets a blob:
      // download through 3 s later.
      policy.Navigation("https://127.0.0.1:25000/", true, t0);
      at = t0 + *c.acted;
    }
    EXPECT_EQ(policy.OfferDownload(c.uri, at), c.offered) << c.what;
  }

  // The border lies at 400: 399 still asks where to save, 400 does not. A status of 0 falls on the
  // asking side, so it is not taken for a refusal.
  struct Status {
    int status;
    DownloadDestination want;
  } statuses[] = {
      {200, DownloadDestination::AskWhere},        {206, DownloadDestination::AskWhere},
      {0, DownloadDestination::AskWhere},          {399, DownloadDestination::AskWhere},
      {400, DownloadDestination::ServiceGaveNone}, {404, DownloadDestination::ServiceGaveNone},
      {503, DownloadDestination::ServiceGaveNone},
  };
  for (const auto& s : statuses) {
    EXPECT_EQ(DecideDownloadDestination(s.status), s.want) << s.status;
  }
}

// Both conditions have to hold: the address is ours and the error is neither a cancellation nor a
// stop by policy. A failure in another site's frame must not put an error page over our window.
TEST_F(NavigationPolicyTest, WhenTheEnginesErrorPageShows) {
  struct Case {
    const char* what;
    const char* uri;
    LoadError error;
    bool shown;
  } cases[] = {
      {"our page could not load", "https://127.0.0.1:25000/", LoadError::Other, true},
      {"a load of ours that was cancelled", "https://127.0.0.1:25000/", LoadError::Cancelled,
       false},
      {"a load of ours the shell stopped", "https://127.0.0.1:25000/f.zip", LoadError::Policy,
       false},
      {"another site's frame failed", "https://video.example/", LoadError::Other, false},
      {"a link that went to the browser", "https://example.org/", LoadError::Policy, false},
      {"no address", "", LoadError::Other, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShowsEngineErrorPage(c.uri, c.error), c.shown) << c.what;
}

// The page's process ends at the given seconds, one after another.
TEST_F(NavigationPolicyTest, AnEndedPageIsReloadedOnceThenTheShellsPageShows) {
  struct Step {
    // Seconds from t0, not from the previous step.
    int at;
    // An ending by the shell is not remembered as a reload. In the last case the crash at 1 s is
    // therefore the first to count and reloads the page, and the one at 12 s comes 11 s after that
    // reload.
    PageProcessEnd why;
    PageProcessAnswer want;
  };
  struct Case {
    const char* what;
    // Steps run in order on one policy. With a reload at 0 and the shell's page at 5 and 9, an end
    // at 11 is 11 s after the reload and reloads again; counted from 9 it would be only 2 s and
    // show the shell's page.
    std::vector<Step> steps;
  } cases[] = {
      {"a crash reloads the page", {{0, PageProcessEnd::Crashed, PageProcessAnswer::Reload}}},
      {"past the memory limit, the same",
       {{0, PageProcessEnd::OutOfMemory, PageProcessAnswer::Reload}}},
      {"ended again 9 s after the reload: the shell's page",
       {{0, PageProcessEnd::Crashed, PageProcessAnswer::Reload},
        {9, PageProcessEnd::OutOfMemory, PageProcessAnswer::ShowShellPage}}},
      {"ended again 10 s after: reloaded again",
       {{0, PageProcessEnd::Crashed, PageProcessAnswer::Reload},
        {10, PageProcessEnd::Crashed, PageProcessAnswer::Reload}}},
      // The shell's page is no reload: soon after it counts from the last reload.
      {"the shell's page, then ended again after 10 s of the reload",
       {{0, PageProcessEnd::Crashed, PageProcessAnswer::Reload},
        {5, PageProcessEnd::Crashed, PageProcessAnswer::ShowShellPage},
        {9, PageProcessEnd::Crashed, PageProcessAnswer::ShowShellPage},
        {11, PageProcessEnd::Crashed, PageProcessAnswer::Reload}}},
      {"the shell's own ending of the process changes nothing",
       {{0, PageProcessEnd::ByTheShell, PageProcessAnswer::Nothing},
        {1, PageProcessEnd::Crashed, PageProcessAnswer::Reload},
        {2, PageProcessEnd::ByTheShell, PageProcessAnswer::Nothing},
        {12, PageProcessEnd::Crashed, PageProcessAnswer::Reload}}},
  };
  for (const auto& c : cases) {
    // Made outside the loop over steps, as it has to remember the last reload from one step to the
    // next.
    NavigationPolicy policy;
    for (const auto& s : c.steps) {
      EXPECT_EQ(policy.PageProcessEnded(s.why, t0 + std::chrono::seconds(s.at)), s.want)
          << c.what << ", at " << s.at << " s";
    }
  }
}

TEST_F(NavigationPolicyTest, TheShellsPageAfterAnEndReloadsOurPageOrTheStart) {
  // An address of ours comes back whole, with its query and fragment, so the user returns to the
  // same place in the lesson.
  EXPECT_EQ(ReloadAfterEnd("https://127.0.0.1:25000/lesson?id=3#q2"),
            "https://127.0.0.1:25000/lesson?id=3#q2");
  // Any address that is not ours, the empty one included, gives way to the root of the current
  // origin, with the port set by the fixture.
  EXPECT_EQ(ReloadAfterEnd("https://example.org/"), "https://127.0.0.1:25000/");
  EXPECT_EQ(ReloadAfterEnd("about:blank"), "https://127.0.0.1:25000/");
  EXPECT_EQ(ReloadAfterEnd(""), "https://127.0.0.1:25000/");
}

TEST_F(NavigationPolicyTest, TheLogSaysHowThePageEndedAndWhatFollows) {
  // The note joins two parts, how the process ended and what the shell does next, so both
  // arguments must belong to the same event.
  EXPECT_EQ(PageProcessEndNote(PageProcessEnd::Crashed, PageProcessAnswer::Reload),
            "the page's process ended; reloading");
  // The words "again soon after a reload" go with ShowShellPage, which PageProcessEnded gives only
  // when an end follows a reload within ten seconds.
  EXPECT_EQ(PageProcessEndNote(PageProcessEnd::OutOfMemory, PageProcessAnswer::ShowShellPage),
            "the page's process ended past its memory limit (out of memory) again soon after a "
            "reload; showing the shell's page");
}

}  // namespace
}  // namespace vestrel::shell
