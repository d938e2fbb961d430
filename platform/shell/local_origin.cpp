/*
 * Runs the HTTPS server on the loopback address that the window loads its pages from. Start
 * prepares the door's keys and the certificate, binds a port, completes the keys with the host
 * that port gives, and only then lets the server run. From there each request goes through
 * Impl::handle, which either answers 403 or passes it to the serving pipeline. The request threads
 * share one Impl, whose address stays the same for the life of the LocalOrigin.
 */
#include "platform/shell/local_origin.h"

#include <unistd.h>

#include <atomic>
#include <utility>

#include "platform/http/loopback_identity.h"
#include "platform/http/server.h"
#include "platform/http/socket_owner.h"
#include "platform/http/status.h"

namespace vestrel::shell {

// Start fills Serve, Note, Keys and Certificate before the server runs; request threads then read
// them without a lock, so they must not change afterwards.
struct LocalOrigin::Impl {
  ServeConfig Serve;
  std::function<void(const std::string&)> Note;
  DoorKeys Keys;
  std::string Certificate;
  std::unique_ptr<http::Server> Server;
  // Refusals are noted at most once a second: a program that knocks without end must not
  // fill the log.
  std::atomic<int64_t> LastRefusalNote{0};

  void note(const std::string& line) {
    if (Note) Note(line);
  }

  void handle(http::ResponseWriter& w, http::Request& r) {
    auto peer = http::LoopbackPeerUid(r.RemoteAddr, Keys.Host);
    DoorRefusal refusal = CheckDoor(Keys, r.Host, r.Header, peer);
    if (refusal != DoorRefusal::LetIn) {
      const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
      int64_t last = LastRefusalNote.load();
      // Of several threads refusing in the same second, the exchange lets one write the line.
      // Whole seconds are compared: refusals at 100.2 and 100.9 share a line, one at 101.1 gets
      // its own.
      if (now != last && LastRefusalNote.compare_exchange_strong(last, now)) {
        // The path only: a query may carry what is nobody's business.
        note("the origin refused " + r.Method + " " + r.Target.Path + " " +
             DoorRefusalText(refusal));
      }
      w.Header().Set("Connection", "close");
      http::WriteError(w, "403 forbidden", 403);
      return;
    }
    // The cookie has done its work at the door; removing it here keeps the secret from everything
    // behind the pipeline.
    StripDoorCookie(r.Header);
    shell::Serve(Serve, r, w);
  }
};

LocalOrigin::LocalOrigin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalOrigin::~LocalOrigin() {
  // Runs with a zero deadline, also after an explicit Shutdown.
  if (impl_ && impl_->Server) impl_->Server->Shutdown(std::chrono::milliseconds(0));
}

Result<std::unique_ptr<LocalOrigin>> LocalOrigin::Start(
    ServeConfig serve, std::function<void(const std::string&)> note, uint16_t preferred,
    std::optional<http::TlsIdentity> identity) {
  auto impl = std::make_unique<Impl>();
  impl->Serve = std::move(serve);
  impl->Note = std::move(note);
  impl->Keys.Secret = NewDoorSecret();
  impl->Keys.Uid = static_cast<uint32_t>(::getuid());
  // The handler keeps this raw pointer. Moving the unique_ptr into the LocalOrigin later does not
  // move the Impl itself, so it stays valid.
  Impl* self = impl.get();
  http::ServerOptions opts;
  // The web view keeps its connections for reuse; one left idle this long is closed.
  opts.IdleTimeout = std::chrono::seconds(120);
  if (!identity) {
    auto made = http::MakeLoopbackIdentity();
    if (!made) return Fail(Wrap("perch: no certificate for the window's origin", made.error()));
    identity = std::move(*made);
  }
  // Copied out before the identity is moved into the options.
  impl->Certificate = identity->CertificatePem;
  opts.Tls = std::move(identity);
  impl->Server = std::make_unique<http::Server>(
      [self](http::ResponseWriter& w, http::Request& r) { self->handle(w, r); }, opts);

  // Uid 1000 gets 24000 + 1000 % 8000 = 25000. Uids 8000 apart share a port, and the second to
  // listen takes the fallback below.
  if (preferred == 0) preferred = PreferredOriginPort(impl->Keys.Uid);
  auto port = impl->Server->Listen(std::string(kLoopbackHost), preferred);
  if (!port) {
    // Port 0 lets the kernel pick any free port.
    auto other = impl->Server->Listen(std::string(kLoopbackHost), 0);
    if (!other) return Fail(Wrap("perch: the window's origin cannot listen", other.error()));
    impl->note("port " + std::to_string(preferred) + " of this user's origin is not free (" +
               port.error().Message() + "); this launch serves the window on port " +
               std::to_string(*other) +
               ", where what pages stored on the usual port (local storage, IndexedDB) is "
               "not seen");
    port = other;
  }
  // Uses the port actually bound, which may not be the preferred one, and must be set before
  // Start, as handle reads it for every request.
  impl->Keys.Host = std::string(kLoopbackHost) + ":" + std::to_string(*port);
  if (auto started = impl->Server->Start(); !started) {
    return Fail(Wrap("perch: the window's origin cannot start", started.error()));
  }
  return std::unique_ptr<LocalOrigin>(new LocalOrigin(std::move(impl)));
}

uint16_t LocalOrigin::Port() const {
  return impl_->Server->Port();
}

const DoorKeys& LocalOrigin::Keys() const {
  return impl_->Keys;
}

const std::string& LocalOrigin::Certificate() const {
  return impl_->Certificate;
}

void LocalOrigin::Shutdown(std::chrono::milliseconds deadline) {
  impl_->Server->Shutdown(deadline);
}

}  // namespace vestrel::shell
