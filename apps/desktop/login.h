#pragma once
// The loopback sign-in listener. Sign-in runs in the user's browser; the service's flow
// ends with the browser fetching http://127.0.0.1:<port>/auth?code=... . This listener
// takes that request, hands the code on and tells the user to go back to the app.
//
// It listens only between the first Port call and Close, on 127.0.0.1 only, so nothing
// beyond this machine can hand the app a code.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/server.h"

namespace vestrel::desktop {

// What the browser is shown once the code has arrived: self-contained, no script, nothing
// loaded from anywhere.
extern const std::string_view kLoginCallbackPage;

// Whether link is a sign-in link of the service at backendURL for the listener on port: on
// the service's origin, with the port (alone, or in a loopback address) as a query value.
// When its code arrives, whatever still offers the link is out of date.
bool IsSignInLink(std::string_view link, std::string_view backendURL, int port);

class LoginListener {
 public:
  // Called on the server's request thread with each code received (decoded, possibly
  // empty), before the browser gets its answer. Several may run at once.
  using CodeFunc = std::function<void(const std::string& code)>;

  explicit LoginListener(CodeFunc onCode = {});
  LoginListener(const LoginListener&) = delete;
  LoginListener& operator=(const LoginListener&) = delete;

  // The port being listened on; the first call starts listening on 127.0.0.1 at a port the
  // system picks. When that fails the error is returned and a later call tries again.
  Result<int> Port();

  // Stops listening: waits up to a second for requests in progress, then cuts them off.
  // A later Port listens anew. A request still inside OnCode is waited for, since its
  // handler uses this listener; OnCode is expected to hand its work off and return.
  void Close();

  // Set when the listener is made (here or right after, before the first Port) and never
  // changed: request threads read it without a lock.
  CodeFunc OnCode;

 private:
  void serveAuth(http::ResponseWriter& w, http::Request& r);

  std::mutex mu;  // guards port and srv, held for the whole of Port and Close
  int port = 0;   // 0 while not listening
  // Last, so that on destruction it stops (and waits for its handlers) while the rest of
  // the listener is still there.
  std::unique_ptr<http::Server> srv;
};

}  // namespace vestrel::desktop
