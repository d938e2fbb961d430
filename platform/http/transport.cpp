#include "platform/http/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/http/field_list.h"

namespace vestrel::http {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ShareDeleter {
  void operator()(CURLSH* s) const noexcept { curl_share_cleanup(s); }
};
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

using ShareLocks = std::array<std::mutex, CURL_LOCK_DATA_LAST>;

class TransportCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vestrel.transport"; }
  std::string message(int c) const override {
    switch (static_cast<TransportFailure>(c)) {
      case TransportFailure::NoResponse:
        return "no response";
      case TransportFailure::BrokeOff:
        return "response broke off";
      case TransportFailure::Stopped:
        return "stopped by the receiver";
    }
    return "unknown transport failure";
  }
};

bool curlReady() {
  // Thread-safe in the libcurl we build against; done once, never undone, as handles may
  // live until the process ends.
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

bool isSpaceOrTab(char c) {
  return c == ' ' || c == '\t';
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

int64_t contentLengthOf(const Response& r) {
  if (r.Status == 204 || r.Status == 304) return 0;
  const auto* values = r.Header.Values("Content-Length");
  if (!values) return -1;
  int64_t length = -1;
  bool bad = false;
  ForEachListElement(*values, [&](std::string_view item) {
    if (item.size() > 18 ||
        !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      bad = true;
      return;
    }
    int64_t n = 0;
    for (char c : item) n = n * 10 + (c - '0');
    if (length >= 0 && n != length) bad = true;  // lengths that disagree say nothing
    length = n;
  });
  return bad ? -1 : length;
}

// Where a request goes, in the two forms needed: the URL handed to libcurl, and a form
// without the query for error messages (queries may carry secrets).
struct Destination {
  std::string origin;  // scheme://host, also the key under which idle handles are kept
  std::string url;
  std::string forMessages;
};

Result<Destination> destinationOf(const URL& target) {
  if (target.Scheme != "http" && target.Scheme != "https")
    return Fail(fmt::format("unsupported URL scheme \"{}\"", target.Scheme));
  if (!target.Opaque.empty()) return Fail("URL has no host");
  if (target.Host.empty()) return Fail("URL has no host");
  // A host that could be read as the start of a path, query or user part would send the
  // request somewhere else than the fields say.
  for (unsigned char c : target.Host) {
    if (c <= ' ' || c == 0x7f ||
        std::string_view("/?#@\\").find(static_cast<char>(c)) != std::string_view::npos)
      return Fail(fmt::format("invalid host \"{}\"", target.Host));
  }
  Destination d;
  d.origin = target.Scheme + "://" + target.Host;
  std::string requestURI = target.RequestURI();
  for (unsigned char c : requestURI) {
    if (c <= ' ' || c == 0x7f || c == '#')
      return Fail("request target holds a character that must be escaped");
  }
  d.url = d.origin + requestURI;
  d.forMessages = d.url.substr(0, d.url.find('?'));
  return d;
}

bool appendLine(HeaderList& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (!head) return false;
  (void)list.release();  // head is the same list, or a new one when it was empty
  list.reset(head);
  return true;
}

// The header lines to send: exactly those of the request, plus the empty forms that stop
// libcurl from adding its own.
Result<HeaderList> headerLines(const Request& req) {
  HeaderList list;
  std::string line;
  for (const auto& field : req.Header) {
    // Framing and Host are derived from the request's fields, never taken from the map.
    if (HeaderMap::EqualFold(field.name, "Host") ||
        HeaderMap::EqualFold(field.name, "Content-Length") ||
        HeaderMap::EqualFold(field.name, "Transfer-Encoding"))
      continue;
    if (!isToken(field.name)) continue;  // would not survive as a header line anyway
    if (field.values.empty()) {
      // "Name:" sends nothing and also removes any header libcurl would add by that name.
      line.assign(field.name).append(":");
      if (!appendLine(list, line)) return Fail("out of memory");
      continue;
    }
    for (const auto& v : field.values) {
      // "Name;" is libcurl's way to send a header whose value is empty.
      if (v.empty()) {
        line.assign(field.name).append(";");
      } else {
        line.assign(field.name).append(": ").append(v);
      }
      if (!appendLine(list, line)) return Fail("out of memory");
    }
  }
  if (!req.Host.empty()) {
    if (!HeaderMap::ValidValue(req.Host)) return Fail("invalid Host");
    line.assign("Host: ").append(req.Host);
    if (!appendLine(list, line)) return Fail("out of memory");
  }
  for (const char* own : {"Accept", "Expect"}) {
    if (!req.Header.Has(own)) {
      line.assign(own).append(":");
      if (!appendLine(list, line)) return Fail("out of memory");
    }
  }
  return list;
}

// The state of one exchange, shared with the libcurl callbacks.
struct Exchange {
  Exchange(const Request& r, ResponseSink& s, const RequestOptions& o) : req(r), sink(s), opts(o) {}

  const Request& req;
  ResponseSink& sink;
  const RequestOptions& opts;
  ResponseHeadParser parser;
  bool askedGzip = false;
  // With redirects followed, a 3xx head is held until it turns out to be the last one.
  bool headPending = false;
  bool headDelivered = false;
  std::optional<Error> stop;  // why a callback ended the transfer
  bool stoppedBySink = false;
  int64_t uploadLeft = -1;  // bytes of a known-length body still to send
  char errbuf[CURL_ERROR_SIZE] = {};

  bool mayBeFollowed(const Response& head) const {
    return opts.FollowRedirects && head.Status >= 300 && head.Status < 400 &&
           head.Header.Has("Location");
  }

  void stopBySink(Error e) {
    stop = std::move(e);
    stoppedBySink = true;
  }

  bool deliverHead() {
    headPending = false;
    Response& head = parser.Head();
    if (askedGzip) markDecoded(head);
    auto r = sink.OnHead(head);
    if (!r) {
      stopBySink(std::move(r.error()));
      return false;
    }
    headDelivered = true;
    return true;
  }

  // libcurl decodes whatever encoding the answer names once decoding is on, so the
  // fields describing the encoded form no longer hold.
  static void markDecoded(Response& head) {
    const auto* encodings = head.Header.Values("Content-Encoding");
    if (!encodings) return;
    bool encoded = false;
    ForEachListElement(*encodings, [&](std::string_view e) {
      if (!HeaderMap::EqualFold(e, "identity")) encoded = true;
    });
    if (!encoded) return;
    head.Header.Del("Content-Encoding");
    head.Header.Del("Content-Length");
    head.ContentLength = -1;
    head.Uncompressed = true;
  }
};

std::string describeException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// C callbacks: nothing may be thrown through libcurl, so everything is caught here and
// turned into a stop reason.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) noexcept {
  auto& x = *static_cast<Exchange*>(user);
  const size_t len = size * count;
  try {
    switch (x.parser.Feed(std::string_view(data, len))) {
      case ResponseHeadParser::Event::Head:
        if (x.headDelivered) {
          x.stop = Error("a second response head after the final one");
          return 0;
        }
        if (x.mayBeFollowed(x.parser.Head())) {
          x.headPending = true;
          return len;
        }
        return x.deliverHead() ? len : 0;
      case ResponseHeadParser::Event::Malformed:
        x.stop = Error("malformed response head");
        return 0;
      case ResponseHeadParser::Event::Interim:
      case ResponseHeadParser::Event::None:
        return len;
    }
  } catch (...) {
    x.stopBySink(Error("response head: " + describeException()));
  }
  return 0;
}

size_t onBodyChunk(char* data, size_t size, size_t count, void* user) noexcept {
  auto& x = *static_cast<Exchange*>(user);
  const size_t len = size * count;
  try {
    if (!x.headDelivered) {
      if (!x.headPending) {
        x.stop = Error("response body before its head");
        return 0;
      }
      if (!x.deliverHead()) return 0;
    }
    if (len == 0) return 0;
    auto r = x.sink.OnBody(std::string_view(data, len));
    if (!r) {
      x.stopBySink(std::move(r.error()));
      return 0;
    }
    return len;
  } catch (...) {
    x.stopBySink(Error("response body: " + describeException()));
  }
  return 0;
}

size_t onUploadRead(char* buf, size_t size, size_t count, void* user) noexcept {
  auto& x = *static_cast<Exchange*>(user);
  size_t cap = size * count;
  try {
    if (x.uploadLeft == 0 || !x.req.Body) return 0;
    // A body longer than announced is cut at its length rather than corrupting the
    // framing of whatever follows on the connection.
    if (x.uploadLeft > 0) cap = static_cast<size_t>(std::min<int64_t>(cap, x.uploadLeft));
    auto n = x.req.Body->Read(buf, cap);
    if (!n) {
      x.stop = Wrap("reading the request body", std::move(n.error()));
      return CURL_READFUNC_ABORT;
    }
    size_t got = std::min(*n, cap);
    if (x.uploadLeft > 0) {
      if (got == 0) {
        // The peer would otherwise wait for the missing bytes while we wait for its answer.
        x.stop =
            Error(fmt::format("request body ended {} bytes short of its length", x.uploadLeft));
        return CURL_READFUNC_ABORT;
      }
      x.uploadLeft -= static_cast<int64_t>(got);
    }
    return got;
  } catch (...) {
    x.stop = Error("reading the request body: " + describeException());
  }
  return CURL_READFUNC_ABORT;
}

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
  auto& locks = *static_cast<ShareLocks*>(user);
  if (data >= 0 && static_cast<size_t>(data) < locks.size()) locks[data].lock();
}

void unlockShared(CURL*, curl_lock_data data, void* user) noexcept {
  auto& locks = *static_cast<ShareLocks*>(user);
  if (data >= 0 && static_cast<size_t>(data) < locks.size()) locks[data].unlock();
}

bool isOneOf(std::string_view method, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), method) != names.end();
}

CURLcode configure(CURL* h, Exchange& x, const Destination& dest, curl_slist* headers,
                   const TransportOptions& topts) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  const Request& req = x.req;
  const RequestOptions& opts = x.opts;

  set(CURLOPT_URL, dest.url.c_str());
  // Neither the target nor a redirect may turn the request into another protocol.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The path goes out as the URL type escaped it; no dot-segment squashing on the way.
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(topts.ConnectTimeout.count()));
  if (opts.Timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(opts.Timeout.count()));
  // A proxy's CONNECT answer is not the answer to this request.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_ERRORBUFFER, x.errbuf);
  set(CURLOPT_HEADERFUNCTION, &onHeaderLine);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&x));
  set(CURLOPT_WRITEFUNCTION, &onBodyChunk);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&x));
  set(CURLOPT_HTTPHEADER, headers);
  // libcurl reads 16 KB at a time by default, and each read becomes one write to the
  // client: large answers then cost four times the system calls they need. Only a saving:
  // a handle that refuses it still carries the request.
  (void)curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 64L * 1024);
  if (opts.FollowRedirects) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(std::max(opts.MaxRedirects, 0)));
  }

  const std::string& method = req.Method;
  const bool head = method == "HEAD";
  const bool noBody = head || opts.NoBody;
  const bool hasBody = req.Body && req.ContentLength != 0;
  if (hasBody || (!noBody && isOneOf(method, {"POST", "PUT", "PATCH"}))) {
    // Upload mode streams the body through the read callback, with Content-Length when
    // the length is known and chunked framing when not; the method is sent as given.
    x.uploadLeft = hasBody ? req.ContentLength : 0;
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(x.uploadLeft < 0 ? -1 : x.uploadLeft));
    set(CURLOPT_READFUNCTION, &onUploadRead);
    set(CURLOPT_READDATA, static_cast<void*>(&x));
    if (method != "PUT") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (head) {
    set(CURLOPT_NOBODY, 1L);  // HEAD goes out as such without a custom method
  } else {
    if (method != "GET") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    if (noBody) set(CURLOPT_NOBODY, 1L);
  }

  // Compression is ours to ask for only when the client left the choice to us; a Range
  // asks for bytes of the encoded form, and a HEAD wants the real Content-Length.
  x.askedGzip = !head && !req.Header.Has("Accept-Encoding") && !req.Header.Has("Range");
  if (x.askedGzip) {
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  return rc;
}

Error curlError(CURLcode rc, const char* errbuf) {
  std::string msg = curl_easy_strerror(rc);
  std::string_view detail(errbuf);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
    detail.remove_suffix(1);
  if (!detail.empty()) msg.append(": ").append(detail);
  Error e(std::move(msg));
  if (rc == CURLE_OPERATION_TIMEDOUT) e.code = std::make_error_code(std::errc::timed_out);
  return e;
}

Error failure(TransportFailure where, std::string_view context, Error cause) {
  Error e = Wrap(context, std::move(cause));
  e.code = make_error_code(where);
  return e;
}

class Collector final : public ResponseSink {
 public:
  explicit Collector(size_t maxBody) : maxBody_(maxBody) {}
  Result<void> OnHead(Response& head) override {
    out.Head = head;
    return {};
  }
  Result<void> OnBody(std::string_view chunk) override {
    if (chunk.size() > maxBody_ - out.Body.size())
      return Fail(fmt::format("response body longer than {} bytes", maxBody_));
    out.Body.append(chunk);
    return {};
  }
  void OnTrailer(const HeaderMap& trailer) override { out.Head.Trailer = trailer; }

  FetchedResponse out;

 private:
  size_t maxBody_;
};

}  // namespace

const std::error_category& TransportCategory() {
  static const TransportCategoryImpl category;
  return category;
}

std::error_code make_error_code(TransportFailure f) {
  return {static_cast<int>(f), TransportCategory()};
}

// Connections are reused through the handles: libcurl keeps a handle's live connections
// across curl_easy_reset, and the pool hands a returning thread's handle (preferably one
// last used for the same origin) to the next thread. The connection cache itself is not
// put in the share: libcurl does not support using shared connections from concurrent
// threads. DNS answers and TLS sessions are shared, under one lock per kind of data.
struct Transport::Impl {
  struct IdleHandle {
    EasyHandle easy;
    std::string origin;
    Clock::time_point since;
  };

  explicit Impl(TransportOptions o) : options(o) {
    idle.reserve(std::min<size_t>(options.MaxIdleHandles, 256));
    if (!curlReady()) return;
    share.reset(curl_share_init());
    if (!share) return;
    CURLSH* s = share.get();
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &lockShared);
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &unlockShared);
    curl_share_setopt(s, CURLSHOPT_USERDATA, static_cast<void*>(&locks));
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Impl() {
    idle.clear();  // every handle goes before the share it uses
  }

  EasyHandle acquire(std::string_view origin) {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto match = std::find_if(idle.rbegin(), idle.rend(),
                                  [&](const IdleHandle& e) { return e.origin == origin; });
        // Without a match the oldest is taken, so recently used handles stay available
        // for the origins their connections lead to.
        auto pick = match != idle.rend() ? std::prev(match.base()) : idle.begin();
        EasyHandle h = std::move(pick->easy);
        idle.erase(pick);
        return h;
      }
    }
    if (!curlReady()) return nullptr;
    EasyHandle h(curl_easy_init());
    // The share survives curl_easy_reset, so it is attached once per handle.
    if (h && share) curl_easy_setopt(h.get(), CURLOPT_SHARE, share.get());
    return h;
  }

  // Takes back the handle of an exchange. Only a handle whose exchange went through is
  // kept: after a transfer that failed (above all one that failed before any connection
  // existed, such as a failed name lookup) libcurl can leave a handle on which later
  // options fail, and one poisoned handle in the pool would fail every request after it.
  void release(EasyHandle h, std::string origin, bool succeeded) {
    if (!succeeded) return;    // the handle and its connections go with it
    curl_easy_reset(h.get());  // drops every per-request option; connections stay
    std::vector<EasyHandle> closing;
    const auto now = Clock::now();
    {
      std::lock_guard lock(mu);
      while (!idle.empty() && (idle.size() >= options.MaxIdleHandles ||
                               now - idle.front().since > options.MaxIdleTime)) {
        closing.push_back(std::move(idle.front().easy));
        idle.erase(idle.begin());
      }
      if (options.MaxIdleHandles > 0) {
        idle.push_back(IdleHandle{std::move(h), std::move(origin), now});
      } else {
        closing.push_back(std::move(h));
      }
    }
    // Closing connections can block on TLS shutdown; done outside the lock.
  }

  std::vector<EasyHandle> takeAllIdle() {
    std::vector<EasyHandle> out;
    std::lock_guard lock(mu);
    for (auto& e : idle) out.push_back(std::move(e.easy));
    idle.clear();
    return out;
  }

  TransportOptions options;
  ShareLocks locks;  // declared before the share: the share locks them while it goes
  ShareHandle share;
  std::mutex mu;
  std::vector<IdleHandle> idle;  // least recently used first
};

Transport::Transport(TransportOptions options) : impl_(std::make_unique<Impl>(options)) {}
Transport::~Transport() = default;

std::shared_ptr<Transport> Transport::Default() {
  // Never destroyed: request threads may still be using it while statics go away.
  static auto* transport = new std::shared_ptr<Transport>(std::make_shared<Transport>());
  return *transport;
}

void Transport::CloseIdleConnections() {
  (void)impl_->takeAllIdle();
}

Result<void> Transport::RoundTrip(const Request& req, ResponseSink& sink,
                                  const RequestOptions& options) {
  auto dest = destinationOf(req.Target);
  if (!dest) {
    return Fail(failure(TransportFailure::NoResponse, fmt::format("{} request", req.Method),
                        std::move(dest.error())));
  }
  const std::string context = fmt::format("{} {}", req.Method, dest->forMessages);
  if (!isToken(req.Method)) {
    return Fail(failure(TransportFailure::NoResponse, context, Error("invalid method")));
  }
  auto headers = headerLines(req);
  if (!headers) return Fail(failure(TransportFailure::NoResponse, context, headers.error()));

  EasyHandle h = impl_->acquire(dest->origin);
  if (!h) {
    return Fail(
        failure(TransportFailure::NoResponse, context, Error("cannot create a client handle")));
  }
  Exchange x(req, sink, options);
  CURLcode rc = configure(h.get(), x, *dest, headers->get(), impl_->options);
  if (rc == CURLE_OK) rc = curl_easy_perform(h.get());
  impl_->release(std::move(h), std::move(dest->origin), rc == CURLE_OK && !x.stop);

  if (rc == CURLE_OK && !x.stop) {
    if (!x.headDelivered) {
      if (!x.headPending) {
        return Fail(failure(TransportFailure::NoResponse, context, Error("no response head")));
      }
      if (!x.deliverHead()) {
        return Fail(failure(TransportFailure::Stopped, context, std::move(*x.stop)));
      }
    }
    x.parser.Finish();
    const HeaderMap& trailer = x.parser.Head().Trailer;
    if (!trailer.Empty()) sink.OnTrailer(trailer);
    return {};
  }
  Error cause = x.stop ? std::move(*x.stop) : curlError(rc, x.errbuf);
  TransportFailure where = x.stoppedBySink   ? TransportFailure::Stopped
                           : x.headDelivered ? TransportFailure::BrokeOff
                                             : TransportFailure::NoResponse;
  return Fail(failure(where, context, std::move(cause)));
}

Result<FetchedResponse> Transport::Fetch(const Request& req, const RequestOptions& options,
                                         size_t maxBody) {
  Collector collector(maxBody);
  auto r = RoundTrip(req, collector, options);
  if (!r) return Fail(std::move(r.error()));
  return std::move(collector.out);
}

// ResponseHeadParser

void ResponseHeadParser::startHead(std::string_view statusLine) {
  head_.Status = 0;
  head_.Header.Clear();
  head_.ContentLength = -1;
  head_.Uncompressed = false;
  fieldName_.clear();
  fieldValue_.clear();
  state_ = State::Fields;
  // "HTTP/1.1 200 OK", "HTTP/1.0 404", "HTTP/2 200 ": version, then a three-digit code
  // ending the line or followed by a space.
  statusOK_ = false;
  std::string_view rest = statusLine.substr(5);
  size_t sp = rest.find(' ');
  if (sp == 0 || sp == std::string_view::npos) return;
  std::string_view version = rest.substr(0, sp);
  if (!std::all_of(version.begin(), version.end(),
                   [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
    return;
  rest = rest.substr(sp);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' ')) return;
  int code = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return;
    code = code * 10 + (rest[i] - '0');
  }
  if (code < 100) return;
  head_.Status = code;
  statusOK_ = true;
}

void ResponseHeadParser::commitField(HeaderMap& into) {
  // CR, LF or NUL inside a value (a bare CR survives the line split) become spaces, as
  // HTTP lets a recipient do, rather than costing the whole field.
  for (char& c : fieldValue_) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  // A field the map still refuses (a bad name) is dropped, not passed on half-checked.
  if (!fieldName_.empty()) (void)into.Add(fieldName_, fieldValue_);
  fieldName_.clear();
  fieldValue_.clear();
}

void ResponseHeadParser::fieldLine(std::string_view line, HeaderMap& into) {
  if (isSpaceOrTab(line.front())) {
    // Obsolete line folding: the line continues the previous field's value.
    std::string_view more = TrimOWS(line);
    if (!fieldName_.empty() && !more.empty()) {
      if (!fieldValue_.empty()) fieldValue_ += ' ';
      fieldValue_.append(more);
    }
    return;
  }
  commitField(into);
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;  // not a field; ignored
  std::string_view name = line.substr(0, colon);
  // "Name :" is refused by HTTP/1.1 parsers; taking it as "Name" could disagree with them.
  if (!isToken(name)) return;
  fieldName_.assign(name);
  fieldValue_.assign(TrimOWS(line.substr(colon + 1)));
}

ResponseHeadParser::Event ResponseHeadParser::Feed(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const bool statusLine = line.starts_with("HTTP/");
  switch (state_) {
    case State::AwaitStatus:
      if (statusLine) startHead(line);
      return Event::None;  // anything before a status line is noise
    case State::Fields:
      if (statusLine) {
        // A new head without the blank line closing the last one; the last is dropped.
        startHead(line);
        return Event::None;
      }
      if (!line.empty()) {
        fieldLine(line, head_.Header);
        return Event::None;
      }
      commitField(head_.Header);
      if (!statusOK_) {
        state_ = State::AwaitStatus;
        return Event::Malformed;
      }
      if (head_.Status < 200) {
        state_ = State::AwaitStatus;
        return Event::Interim;
      }
      head_.ContentLength = contentLengthOf(head_);
      state_ = State::AfterHead;
      return Event::Head;
    case State::AfterHead:
      if (statusLine) {
        startHead(line);  // the head before was a redirect that is being followed
        return Event::None;
      }
      if (line.empty()) return Event::None;
      state_ = State::Trailers;
      fieldLine(line, head_.Trailer);
      return Event::None;
    case State::Trailers:
      if (line.empty()) {
        commitField(head_.Trailer);
      } else {
        fieldLine(line, head_.Trailer);
      }
      return Event::None;
  }
  return Event::None;
}

void ResponseHeadParser::Finish() {
  if (state_ == State::Trailers) commitField(head_.Trailer);
}

}  // namespace vestrel::http
