#include "platform/http/reverse_proxy.h"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/field_list.h"

namespace vestrel::http {
namespace {

// Fields that describe one connection, not the message: they are never passed on.
constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection",
    "Proxy-Connection",
    "Keep-Alive",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "TE",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
};

}  // namespace

void RemoveHopByHop(HeaderMap& h) {
  if (const auto* connection = h.Values("Connection")) {
    // Collected first: deleting invalidates the values being read.
    std::vector<std::string> named;
    ForEachListElement(*connection, [&](std::string_view item) { named.emplace_back(item); });
    for (const auto& name : named) h.Del(name);
  }
  for (std::string_view name : kHopByHop) h.Del(name);
}

namespace {

// The IP of "ip:port" or "[ipv6]:port", when it is one.
std::optional<std::string> clientIP(std::string_view remoteAddr) {
  std::string_view host;
  if (remoteAddr.starts_with('[')) {
    size_t close = remoteAddr.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = remoteAddr.substr(1, close - 1);
  } else {
    size_t colon = remoteAddr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = remoteAddr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // unbracketed v6
  }
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return std::string(host);
}

void addForwardedFor(HeaderMap& h, std::string_view remoteAddr) {
  const auto* prior = h.Values("X-Forwarded-For");
  // Present with no values: whoever set it wants no X-Forwarded-For sent at all.
  if (prior && prior->empty()) return;
  auto ip = clientIP(remoteAddr);
  if (!ip) return;
  if (!prior) {
    h.Set("X-Forwarded-For", *ip);
    return;
  }
  std::string joined;
  for (const auto& v : *prior) joined.append(v).append(", ");
  joined.append(*ip);
  h.Set("X-Forwarded-For", joined);
}

bool isEventStream(std::string_view contentType) {
  return HeaderMap::EqualFold(TrimOWS(contentType.substr(0, contentType.find(';'))),
                              "text/event-stream");
}

bool endsWithSlash(std::string_view s) {
  return s.ends_with('/');
}
bool startsWithSlash(std::string_view s) {
  return s.starts_with('/');
}

std::string joinWithOneSlash(std::string_view a, std::string_view b) {
  std::string out(a);
  if (endsWithSlash(a) && startsWithSlash(b)) {
    out.append(b.substr(1));
  } else if (!endsWithSlash(a) && !startsWithSlash(b)) {
    out.append("/").append(b);
  } else {
    out.append(b);
  }
  return out;
}

class ProxySink final : public ResponseSink {
 public:
  ProxySink(const ReverseProxy& proxy, ResponseWriter& w) : proxy_(proxy), w_(w) {}

  Result<void> OnHead(Response& head) override {
    RemoveHopByHop(head.Header);
    if (proxy_.ModifyResponse) {
      auto r = proxy_.ModifyResponse(head);
      if (!r) {
        hookError_ = r.error();
        return r;
      }
    }
    w_.Header().AddAll(head.Header);
    // A stream or an answer of unknown length may be slow to fill the writer's buffer;
    // whatever arrived must reach the client now, the head included: an event stream or a
    // long poll may send its first bytes much later. Known-length answers are left to the
    // writer's own buffering.
    flushEachWrite_ =
        w_.CanFlush() && (isEventStream(head.Header.Get("Content-Type")) || head.ContentLength < 0);
    w_.WriteHeader(head.Status);
    headWritten_ = true;
    if (flushEachWrite_) return w_.Flush();
    return {};
  }

  Result<void> OnBody(std::string_view chunk) override {
    if (chunk.empty()) return {};
    auto n = w_.Write(chunk);
    if (!n) return Fail(std::move(n.error()));  // the client went away: stop the transfer
    if (flushEachWrite_) return w_.Flush();
    return {};
  }

  bool headWritten() const { return headWritten_; }
  const std::optional<Error>& hookError() const { return hookError_; }

 private:
  const ReverseProxy& proxy_;
  ResponseWriter& w_;
  bool flushEachWrite_ = false;
  bool headWritten_ = false;
  std::optional<Error> hookError_;
};

}  // namespace

void RewriteToTarget(const URL& target, Request& out) {
  URL& u = out.Target;
  u.Scheme = target.Scheme;
  u.Host = target.Host;
  u.User.clear();
  u.HasUser = false;
  if (!target.Path.empty() || !target.RawPath.empty()) {
    if (target.RawPath.empty() && u.RawPath.empty()) {
      u.Path = joinWithOneSlash(target.Path, u.Path);
    } else {
      // Joined on the escaped forms too, so an escaped "/" on either side stays escaped.
      const std::string a = target.EscapedPath();
      const std::string b = u.EscapedPath();
      const bool aSlash = endsWithSlash(a), bSlash = startsWithSlash(b);
      std::string_view bPath = u.Path;
      if (aSlash && bSlash) {
        u.RawPath = a + b.substr(1);
        u.Path = target.Path + std::string(bPath.substr(1));
      } else if (!aSlash && !bSlash) {
        u.RawPath = a + "/" + b;
        u.Path = target.Path + "/" + std::string(bPath);
      } else {
        u.RawPath = a + b;
        u.Path = target.Path + std::string(bPath);
      }
    }
  }
  if (target.RawQuery.empty() || u.RawQuery.empty()) {
    u.RawQuery = target.RawQuery + u.RawQuery;
  } else {
    u.RawQuery = target.RawQuery + "&" + u.RawQuery;
  }
}

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) const {
  auto noAnswer = [&](const Error& err) {
    if (ErrorHandler) {
      ErrorHandler(w, r, err);
    } else {
      w.WriteHeader(502);
    }
  };
  if (r.Method == "CONNECT") {
    noAnswer(Error("CONNECT is not proxied"));
    return;
  }

  Request out = r;
  if (Rewrite) Rewrite(out);
  RemoveHopByHop(out.Header);
  // "trailers" is the one TE value that tells the next hop something about the client
  // rather than about this connection.
  if (ListContains(r.Header.Values("TE"), "trailers")) out.Header.Set("TE", "trailers");
  addForwardedFor(out.Header, r.RemoteAddr);

  std::shared_ptr<RoundTripper> transport =
      Transport ? Transport : ::vestrel::http::Transport::Default();
  ProxySink sink(*this, w);
  auto result = transport->RoundTrip(out, sink);
  if (result) return;
  if (sink.headWritten()) {
    // The answer broke off (or the client left): end it where it stands.
    w.Abort();
    return;
  }
  noAnswer(sink.hookError() ? *sink.hookError() : result.error());
}

}  // namespace vestrel::http
