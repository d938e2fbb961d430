/*
 * Turns a URL and the client's settings into one HEAD exchange on a transport, passing back the
 * answer's head or the first error.
 */
#include "platform/http/client.h"

#include <algorithm>
#include <utility>

#include "platform/http/url.h"

namespace vestrel::http {

Result<Response> Client::Head(std::string_view url) const {
  auto target = ParseURL(url);
  // The parser's message already quotes the URL.
  if (!target) return Fail(Wrap("HEAD", std::move(target.error())));

  Request req;
  req.Method = "HEAD";
  req.Target = std::move(*target);

  RequestOptions options;
  // A negative limit is raised to zero, which means none: -5 ms waits without a time limit.
  options.Timeout = std::max(Timeout, std::chrono::milliseconds(0));
  options.FollowRedirects = FollowRedirects;
  options.MaxRedirects = MaxRedirects;
  options.NoBody = true;

  std::shared_ptr<http::Transport> transport = Transport ? Transport : http::Transport::Default();
  auto fetched = transport->Fetch(req, options, 0);
  if (!fetched) return Fail(std::move(fetched.error()));
  return std::move(fetched->Head);
}

}  // namespace vestrel::http
