/*
 * Hands out random paths that each stand for a ticket and can be redeemed once. Issue files a
 * ticket as open, Peek reads it without using it up, and Redeem moves it to the spent list, where
 * Redeemed still finds it for a while. A separate list remembers verdicts by URI. One mutex guards
 * all three lists, and each is bounded in length.
 */
#include "platform/shell/tickets.h"

#include "platform/shell/form_stash.h"
#include "platform/shell/identity.h"
#include "platform/shell/ipc.h"

namespace vestrel::shell {
namespace {

// Something must follow the slash: for prefix "/a", "/a/x" passes, while "/a", "/a/" and "/ab/x"
// fail. The length test comes first so that the index stays in range.
bool under(std::string_view path, std::string_view prefix) {
  return path.size() > prefix.size() + 1 && path.starts_with(prefix) && path[prefix.size()] == '/';
}

}  // namespace

// The caller must hold mu_. New entries go to the back, so trimming stops at the first front entry
// that is young enough once the list fits.
void Tickets::trimLocked(std::deque<Entry>& list, Clock::time_point now) {
  while (!list.empty() && (list.size() > kKept || now - list.front().At > kLifetime))
    list.pop_front();
}

std::string Tickets::Issue(Ticket t) {
  std::string path = std::string(t.Ours ? kGoPath : kAwayPath) + "/" + RandomToken(64);
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  open_.push_back({path, std::move(t), now});
  trimLocked(open_, now);
  return path;
}

std::optional<Ticket> Tickets::Redeem(std::string_view path) {
  if (!under(path, kGoPath) && !under(path, kAwayPath)) return std::nullopt;
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  trimLocked(open_, now);
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->Path != path) continue;
    Entry e = std::move(*it);
    open_.erase(it);
    Ticket t = e.T;
    // The lifetime starts again at redemption, which also keeps the spent list in time order for
    // trimLocked.
    e.At = now;
    spent_.push_back(std::move(e));
    trimLocked(spent_, now);
    return t;
  }
  return std::nullopt;
}

std::optional<Ticket> Tickets::Peek(std::string_view path) {
  std::lock_guard lock(mu_);
  trimLocked(open_, Clock::now());
  for (const auto& e : open_) {
    if (e.Path == path) return e.T;
  }
  return std::nullopt;
}

std::optional<Ticket> Tickets::Redeemed(std::string_view path) {
  std::lock_guard lock(mu_);
  trimLocked(spent_, Clock::now());
  for (const auto& e : spent_) {
    if (e.Path == path) return e.T;
  }
  return std::nullopt;
}

void Tickets::Remember(const std::string& uri, bool ours) {
  std::lock_guard lock(mu_);
  verdicts_.emplace_back(uri, ours);
  // Verdicts carry no time, so only newer ones push them out.
  if (verdicts_.size() > kKept) verdicts_.pop_front();
}

std::optional<bool> Tickets::VerdictOf(const std::string& uri) {
  std::lock_guard lock(mu_);
  // Searching from the newest end lets the latest verdict win when a URI was remembered twice.
  for (auto it = verdicts_.rbegin(); it != verdicts_.rend(); ++it) {
    if (it->first == uri) return it->second;
  }
  return std::nullopt;
}

bool IsTicketPath(std::string_view path) {
  return under(path, kFramePath) || path == kFramePath || under(path, kGoPath) ||
         under(path, kAwayPath);
}

// A page that is not in a frame starts with ok false and goes to away. location.replace keeps this
// page out of the history, so Back does not run it again.
std::string FrameProofPage(std::string_view ours, std::string_view away) {
  // Reading an ancestor's location throws unless it is of our origin; an opaque (sandboxed)
  // ancestor throws too. The page sends no Referer and is never kept.
  return "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" "
         "content=\"no-referrer\"><script>(function(){var ok=window.parent!==window;try{for(var "
         "w=window;ok&&w!==w.top;){w=w.parent;if(w.location.origin!==" +
         ScriptJSON(std::string(kOrigin)) + ")ok=false;}}catch(e){ok=false}location.replace(ok?" +
         ScriptJSON(std::string(ours)) + ":" + ScriptJSON(std::string(away)) + ")})()</script>";
}

}  // namespace vestrel::shell
