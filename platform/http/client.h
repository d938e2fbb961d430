#pragma once
// A small HTTP client with the habits of a browser where they matter for asking a server
// whether it is there: one overall time limit for the whole exchange, redirects followed
// up to a bound, and no state carried from one request to the next (no cookie store).
// The answer's head is what the caller gets; its body is never read.

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/transport.h"

namespace vestrel::http {

struct Client {
  // What the requests go through; null means Transport::Default(), whose connections are
  // shared with the rest of the process.
  std::shared_ptr<http::Transport> Transport;
  // Limit for connecting, TLS, sending, every redirect and the final answer's head
  // together; zero means none.
  std::chrono::milliseconds Timeout{0};
  // With FollowRedirects, at most this many redirects are followed; one more is an error.
  // Without it, a redirect is the answer.
  bool FollowRedirects = true;
  int MaxRedirects = 10;

  // Sends HEAD to url and returns the final answer's head. No fields of the client's own
  // are sent. Errors (bad URL, refused, time limit, too many redirects) carry readable
  // messages, not bare codes; one for a time limit that passed also carries
  // std::errc::timed_out.
  Result<Response> Head(std::string_view url) const;
};

}  // namespace vestrel::http
