#pragma once
// The window's origin: the shell serves the window's pages over https on 127.0.0.1, in the
// app's own process (http::Server: HTTP/2 streams and HTTP/1.1 connections each on a thread
// of their own). Every request passes the door (door.h) and then the pipeline (serve.h).
// The certificate is made for the launch unless one is given; the web view is told to trust
// it (and nothing else it cannot verify).
//
// The port is the user's own across launches (PreferredOriginPort, identity.h). When another
// program holds it, the launch takes a free port and says so in the diagnostic log; pages
// then work on that origin, with what they stored on the usual one out of sight until a
// launch gets the usual port again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/http/tls_identity.h"
#include "platform/shell/door.h"
#include "platform/shell/serve.h"

namespace vestrel::shell {

class LocalOrigin {
 public:
  // note: a line for the diagnostic log (a taken port, requests the door refused). preferred
  // 0: PreferredOriginPort of our uid.
  static Result<std::unique_ptr<LocalOrigin>> Start(
      ServeConfig serve, std::function<void(const std::string&)> note, uint16_t preferred = 0,
      std::optional<http::TlsIdentity> identity = std::nullopt);
  ~LocalOrigin();
  LocalOrigin(const LocalOrigin&) = delete;
  LocalOrigin& operator=(const LocalOrigin&) = delete;

  uint16_t Port() const;
  // What the web view must hold: the door's secret, for kDoorCookie on 127.0.0.1.
  const DoorKeys& Keys() const;
  // The certificate (PEM) the origin proves itself with, for the web view to trust.
  const std::string& Certificate() const;
  void Shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  explicit LocalOrigin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vestrel::shell
