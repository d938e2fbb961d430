#pragma once
// Who a navigation is for, carried across the hops that the web view cannot mark itself.
//
// A navigation of our origin reaches the shell with nothing that names its frame or the
// document that started it. So documents load into frames only under a ticket: a frame
// first gets a small page that asks its own ancestors whether they are all ours and then
// goes on with one of two one-shot tokens, and a redirect the shell follows for a
// navigation goes on under a token that keeps the verdict of the chain's start. The tokens
// are random and only ever written into pages of our origin, which other origins cannot
// read.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vestrel::shell {

// A frame's way to a document of our origin: kFramePath + the document's path and query.
inline constexpr std::string_view kFramePath = "/__vestrel/frame";
// Where a ticket for a document that is ours is redeemed: kGoPath + "/" + token.
inline constexpr std::string_view kGoPath = "/__vestrel/go";
// And one that is not: such a document keeps this address, so that nothing it would load
// of our origin can pass as ours.
inline constexpr std::string_view kAwayPath = "/__vestrel/away";

struct Ticket {
  std::string URI;       // path and query on our origin
  bool Ours = false;     // whether it goes with the user's session
  bool InFrame = false;  // a child frame's document, not the window's
};

class Tickets {
 public:
  using Clock = std::chrono::steady_clock;
  // Tickets not redeemed within this time are dropped; so are the oldest beyond kKept.
  static constexpr std::chrono::seconds kLifetime{60};
  static constexpr size_t kKept = 64;

  // The path that redeems t once: under kGoPath for a ticket that is ours, else kAwayPath.
  std::string Issue(Ticket t);
  // The ticket a path issued here stands for, once; nothing for any other path, a path
  // redeemed before or an expired one.
  std::optional<Ticket> Redeem(std::string_view path);
  // What Redeem would give, without spending it: for an attempt that may have to be made
  // again elsewhere.
  std::optional<Ticket> Peek(std::string_view path);
  // What a path redeemed lately stood for, without redeeming anything: a file answered to
  // it is fetched again with the same verdict.
  std::optional<Ticket> Redeemed(std::string_view path);

  // The verdicts of the last documents the window loaded without a ticket, by path and
  // query; the same for a file fetched again.
  void Remember(const std::string& uri, bool ours);
  std::optional<bool> VerdictOf(const std::string& uri);

 private:
  struct Entry {
    std::string Path;
    Ticket T;
    Clock::time_point At;
  };
  void trimLocked(std::deque<Entry>& list, Clock::time_point now);

  std::mutex mu_;
  std::deque<Entry> open_;
  std::deque<Entry> spent_;
  std::deque<std::pair<std::string, bool>> verdicts_;
};

// Whether path (without query) is one of the ticket paths above.
bool IsTicketPath(std::string_view path);

// The page a frame gets first: it goes on to ours when every ancestor of the frame is a
// document of our origin, else to away; a window's top document is never a frame's.
std::string FrameProofPage(std::string_view ours, std::string_view away);

}  // namespace vestrel::shell
