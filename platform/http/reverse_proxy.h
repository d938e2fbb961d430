#pragma once
// A handler that passes requests on to another server and streams its answers back, as
// they arrive, to the client.

#include <functional>
#include <memory>

#include "platform/base/result.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/transport.h"
#include "platform/http/url.h"

namespace vestrel::http {

struct ReverseProxy {
  // Runs on the proxy's own copy of the incoming request (the body is shared, not
  // copied) and makes it the request to send: at least Target's scheme and host. Unset,
  // nothing is rewritten. An empty Host after it means the target's host is sent.
  std::function<void(Request& out)> Rewrite;
  // Runs on the answer's head, hop-by-hop fields already gone, before anything reaches the
  // client. An error from it goes to ErrorHandler.
  std::function<Result<void>(Response&)> ModifyResponse;
  // Called when there is no answer to pass on; r is the incoming request. Unset: 502 with
  // no body.
  std::function<void(ResponseWriter& w, Request& r, const Error& err)> ErrorHandler;
  // Null: the process-wide Transport::Default().
  std::shared_ptr<RoundTripper> Transport;

  // Answers the trailers of the upstream answer are dropped: writers cannot send them.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
};

// Removes the fields that describe one connection rather than the message: the hop-by-hop
// fields and every field that Connection names.
void RemoveHopByHop(HeaderMap& h);

// The Rewrite for a single target: the request goes to target's scheme and host, its path
// below target's path (exactly one "/" joining them) and target's query in front of its
// own. User information is cleared; Host is left for the caller to decide.
void RewriteToTarget(const URL& target, Request& out);

}  // namespace vestrel::http
