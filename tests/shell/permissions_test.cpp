/*
 * Checks how the shell answers a page that wants a permission. Decide weighs what is asked, who
 * asks and the kept decisions, and gives grant, deny or prompt. Remember writes the user's answer
 * into a PermissionMemory, QueryState reads the memory for a page's query, and Save and Load carry
 * it to a JSON file and back. The last test pins the questions shown to the user.
 */
#include "platform/shell/permissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/shell/identity.h"
#include "platform/shell/texts.h"
#include "tests/support/scratch_dir.h"

namespace vestrel::shell {
namespace {

using S = PermissionState;

// A permission that is not listed reads as Prompt, so a case names only the decisions that matter
// to it.
PermissionMemory with(std::initializer_list<std::pair<Permission, S>> kept) {
  PermissionMemory m;
  for (auto [p, s] : kept) m.Set(p, s);
  return m;
}

// The first flag says that the document is top level, the second that it is of our origin; a
// prompt needs both.
constexpr Asker kOurTop{true, true};

TEST(Permissions, OnlyOurTopLevelDocumentIsAsked) {
  struct Case {
    const char* why;
    Asker who;
    Answer want;
  } cases[] = {
      {"our top-level document", kOurTop, Answer::Prompt},
      {"a frame of our origin", {false, true}, Answer::Deny},
      {"a foreign top-level document", {true, false}, Answer::Deny},
      {"a foreign frame", {false, false}, Answer::Deny},
  };
  PermissionMemory empty;
  // Even what the user allowed stays ours: a foreign frame never inherits it.
  auto granted = with({{Permission::Notifications, S::Granted}});
  for (const auto& c : cases) {
    EXPECT_EQ(Decide(Ask::Notifications, c.who, empty), c.want) << c.why;
    // The refused askers are tried again with notifications granted, since a kept grant must not
    // change their answer.
    if (c.want == Answer::Deny) {
      EXPECT_EQ(Decide(Ask::Notifications, c.who, granted), Answer::Deny) << c.why;
    }
  }
}

TEST(Permissions, WhatAHomeworkAppNeedsNotIsDeniedWithoutAsking) {
  for (Ask ask : {Ask::Geolocation, Ask::MediaKeys, Ask::WebsiteData, Ask::PointerLock,
                  Ask::ScreenCapture, Ask::Other}) {
    // With nothing kept, an ask the app can use would give Prompt. These give Deny at once, so
    // they have no question text either.
    EXPECT_EQ(Decide(ask, kOurTop, {}), Answer::Deny) << static_cast<int>(ask);
    EXPECT_TRUE(texts::PermissionQuestion("Вестрел", ask).empty()) << static_cast<int>(ask);
  }
}

// An ask for two devices needs both: one refusal denies it, two grants allow it, and one grant
// with the other still open prompts. DeviceNames does not prompt: one allowed device is enough,
// and with nothing kept the answer is Deny.
TEST(Permissions, KeptDecisionsAnswerWithoutAsking) {
  struct Case {
    const char* why;
    Ask ask;
    PermissionMemory kept;
    Answer want;
  } cases[] = {
      {"notifications allowed", Ask::Notifications, with({{Permission::Notifications, S::Granted}}),
       Answer::Grant},
      {"notifications refused", Ask::Notifications, with({{Permission::Notifications, S::Denied}}),
       Answer::Deny},
      {"clipboard not yet asked", Ask::ClipboardRead, with({{Permission::Camera, S::Granted}}),
       Answer::Prompt},
      {"clipboard allowed", Ask::ClipboardRead, with({{Permission::ClipboardRead, S::Granted}}),
       Answer::Grant},
      {"camera allowed, microphone alone asked", Ask::Microphone,
       with({{Permission::Camera, S::Granted}}), Answer::Prompt},
      {"both allowed", Ask::CameraAndMicrophone,
       with({{Permission::Camera, S::Granted}, {Permission::Microphone, S::Granted}}),
       Answer::Grant},
      {"both asked, one allowed", Ask::CameraAndMicrophone,
       with({{Permission::Camera, S::Granted}}), Answer::Prompt},
      {"both asked, one refused", Ask::CameraAndMicrophone,
       with({{Permission::Camera, S::Granted}, {Permission::Microphone, S::Denied}}), Answer::Deny},
      {"device names follow an allowed device", Ask::DeviceNames,
       with({{Permission::Microphone, S::Granted}}), Answer::Grant},
      {"device names are never asked for", Ask::DeviceNames, {}, Answer::Deny},
  };
  for (const auto& c : cases) EXPECT_EQ(Decide(c.ask, kOurTop, c.kept), c.want) << c.why;
}

TEST(Permissions, AnswersAreKeptPerPermission) {
  PermissionMemory m;
  // One answer to the combined question is kept as two decisions, so a later ask for the camera
  // alone finds its own.
  Remember(m, Ask::CameraAndMicrophone, true);
  Remember(m, Ask::Notifications, false);
  Remember(m, Ask::Geolocation, true);  // never asked: nothing kept
  EXPECT_EQ(m.Get(Permission::Camera), S::Granted);
  EXPECT_EQ(m.Get(Permission::Microphone), S::Granted);
  EXPECT_EQ(m.Get(Permission::Notifications), S::Denied);
  EXPECT_EQ(m.Get(Permission::ClipboardRead), S::Prompt);
  // Forget drops refusals as well as grants.
  m.Forget();
  EXPECT_TRUE(m.Empty());
}

TEST(Permissions, QueriesAnswerFromKeptDecisionsForOurOriginOnly) {
  // QueryState is not told which origin is ours, so the port must be set here before the first
  // query.
  OriginName::Set(25000);
  auto m = with({{Permission::Notifications, S::Granted}, {Permission::Camera, S::Denied}});
  struct Case {
    const char* name;
    const char* origin;
    // A kept or still open state for our origin, Denied for a foreign origin or for a known name
    // the app does not use, such as geolocation, and no value for a name that is not known.
    std::optional<S> want;
  } cases[] = {
      {"notifications", "https://127.0.0.1:25000", S::Granted},
      {"camera", "https://127.0.0.1:25000", S::Denied},
      {"microphone", "https://127.0.0.1:25000", S::Prompt},
      {"clipboard-read", "https://127.0.0.1:25000", S::Prompt},
      {"notifications", "https://ads.example", S::Denied},
      {"notifications", "https://127.0.0.1:25001", S::Denied},
      {"notifications", "https://localhost:25000", S::Denied},
      {"notifications", "https://127.0.0.1:250000", S::Denied},
      {"notifications", "http://127.0.0.1:25000", S::Denied},
      {"geolocation", "https://127.0.0.1:25000", S::Denied},
      {"accelerometer", "https://127.0.0.1:25000", std::nullopt},
  };
  for (const auto& c : cases) {
    // The whole origin has to match. Port 250000 begins with the right digits and is still
    // refused, as are localhost and plain http on the right port.
    EXPECT_EQ(QueryState(c.name, c.origin, m), c.want) << c.name << " from " << c.origin;
  }
}

TEST(Permissions, FileReadsWhatItWritesAndIgnoresBrokenOnes) {
  auto m = with({{Permission::Notifications, S::Granted}, {Permission::ClipboardRead, S::Denied}});
  EXPECT_EQ(PermissionMemory::Parse(m.JSON()), m);
  // An unknown name is passed over and the rest is kept, while an unknown decision for a known
  // name, as in the cases below, makes Parse refuse the text.
  EXPECT_EQ(PermissionMemory::Parse(R"({"camera": "granted", "midi": "granted"})"),
            with({{Permission::Camera, S::Granted}}))
      << "unknown names are skipped";
  struct Case {
    const char* why;
    const char* text;
  } broken[] = {
      {"empty", ""},
      {"cut short", "{\"camera\": \"gran"},
      {"not an object", "[\"camera\"]"},
      {"a decision as a boolean", "{\"camera\": true}"},
      {"an unknown decision", "{\"camera\": \"always\"}"},
      {"binary junk", "\x89PNG\r\n\x1a\n"},
  };
  // Parse tells an unreadable text from an empty memory; Load does not, and gives an empty memory
  // for both.
  for (const auto& c : broken) EXPECT_FALSE(PermissionMemory::Parse(c.text)) << c.why;
}

TEST(Permissions, SavedAtomicallyAndLoadedBack) {
  testing::ScratchDir dir("permissions");
  std::string path = dir / "state/ru.vestrel.Desktop/permissions.json";
  EXPECT_TRUE(PermissionMemory::Load(path).Empty()) << "a missing file";
  auto m = with({{Permission::Microphone, S::Granted}});
  // Nothing has made the two folders above the file yet, so Save has to.
  ASSERT_TRUE(m.Save(path)) << "makes the folder";
  EXPECT_EQ(PermissionMemory::Load(path), m);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves out the file type bits, so only the permissions are compared: read and write
  // for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the user's decisions are the user's";
  // No temporary file stays beside it.
  int files = 0;
  // A temporary file left behind would make the count two.
  for (const auto& e : std::filesystem::directory_iterator(dir / "state/ru.vestrel.Desktop")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);

  // The stream is a temporary that closes at the end of this statement, so the cut text is written
  // out before Load reads it.
  std::ofstream(path, std::ios::trunc) << "{\"microphone\": ";
  EXPECT_TRUE(PermissionMemory::Load(path).Empty()) << "a broken file is ignored";
  std::filesystem::remove(path);
  // With a folder at the path there is no file to read and none can take its place; Load gives an
  // empty memory and Save returns false.
  std::filesystem::create_directory(path);
  EXPECT_TRUE(PermissionMemory::Load(path).Empty()) << "a folder in its place";
  EXPECT_FALSE(m.Save(path)) << "cannot replace a folder";
}

TEST(Permissions, PromptSaysWhatIsAsked) {
  struct Case {
    Ask ask;
    const char* want;
  } cases[] = {
      {Ask::Notifications, "Вестрел просит показывать уведомления"},
      {Ask::Camera, "Вестрел просит доступ к камере"},
      {Ask::Microphone, "Вестрел просит доступ к микрофону"},
      {Ask::CameraAndMicrophone, "Вестрел просит доступ к камере и микрофону"},
      {Ask::ClipboardRead, "Вестрел просит читать буфер обмена"},
  };
  // The app's name is passed in, and the combined ask names both devices in one question.
  for (const auto& c : cases) EXPECT_EQ(texts::PermissionQuestion("Вестрел", c.ask), c.want);
}

}  // namespace
}  // namespace vestrel::shell
