#include "platform/http/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/http/field_list.h"
#include "platform/http/system_proxy.h"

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
    if (!HeaderMap::IsToken(field.name)) continue;  // would not survive as a header line anyway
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

// How much of an answer may wait for its reader before the transfer is paused, and how
// much of an upload is read ahead of what the connection has taken. Both bound the memory
// one exchange holds, however large the body and however slow its reader or writer.
constexpr size_t kBodyHighWater = size_t{512} << 10;
constexpr size_t kUploadAhead = size_t{256} << 10;
constexpr size_t kUploadRead = size_t{64} << 10;

// One exchange as both sides see it: the engine thread drives the libcurl transfer and
// fills the answer in; the request thread hands it to the sink and feeds the upload.
struct Transfer {
  Transfer(const Request& r, const RequestOptions& o) : req(r), opts(o) {}

  // Fixed before the engine sees the transfer.
  const Request& req;
  const RequestOptions opts;
  // What the handle points at, declared first so that it outlives the handle.
  HeaderList headers;
  std::string url;
  std::string proxy;
  char errbuf[CURL_ERROR_SIZE] = {};
  EasyHandle easy;
  bool askedGzip = false;
  bool uploading = false;

  // The engine thread's alone while the transfer runs.
  ResponseHeadParser parser;
  bool headPending = false;  // with redirects followed, a 3xx head held back
  bool headQueued = false;

  // Shared, under mu.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Response> head;  // a final head the request thread has not taken yet
  // Answer bytes the request thread has not taken yet, in the pieces libcurl delivered
  // them: each reaches the sink as one write, as it would have without the engine.
  std::deque<std::string> body;
  size_t bodyBytes = 0;
  bool bodyPaused = false;  // the engine paused the answer until body is taken
  // Upload pieces read ahead, each sent as it was read (one chunk when chunked); upAt is
  // how much of the first has gone.
  std::deque<std::string> up;
  size_t upAt = 0;
  size_t upBytes = 0;
  bool upEnded = false;   // up holds the rest of the upload
  bool upPaused = false;  // the engine paused the upload until up holds more
  bool cancelled = false;
  std::optional<Error> stop;  // why the exchange was ended early
  bool stoppedBySink = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string errText;
  HeaderMap trailer;

  bool mayBeFollowed(const Response& h) const {
    return opts.FollowRedirects && h.Status >= 300 && h.Status < 400 && h.Header.Has("Location");
  }

  // Engine thread, under mu: passes the parser's final head on.
  void queueHeadLocked() {
    headPending = false;
    headQueued = true;
    Response h = parser.Head();
    if (askedGzip) markDecoded(h);
    head = std::move(h);
  }

  // libcurl decodes whatever encoding the answer names once decoding is on, so the
  // fields describing the encoded form no longer hold.
  static void markDecoded(Response& h) {
    const auto* encodings = h.Header.Values("Content-Encoding");
    if (!encodings) return;
    bool encoded = false;
    ForEachListElement(*encodings, [&](std::string_view e) {
      if (!HeaderMap::EqualFold(e, "identity")) encoded = true;
    });
    if (!encoded) return;
    h.Header.Del("Content-Encoding");
    h.Header.Del("Content-Length");
    h.ContentLength = -1;
    h.Uncompressed = true;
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

// C callbacks, all on the engine thread: nothing may be thrown through libcurl, and
// nothing here waits for the request thread. What escapes the callback's work stops the
// transfer with what was being read, and libcurl is told to stop with a 0.
template <class F>
size_t guarded(Transfer& t, const char* what, F&& work) noexcept {
  try {
    return work();
  } catch (...) {
    std::lock_guard lock(t.mu);
    if (!t.stop) t.stop = Error(std::string(what) + ": " + describeException());
    t.cancelled = true;
  }
  return 0;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  return guarded(t, "response head", [&]() -> size_t {
    std::lock_guard lock(t.mu);
    if (t.cancelled) return 0;
    auto fail = [&](std::string why) -> size_t {
      if (!t.stop) t.stop = Error(std::move(why));
      t.cancelled = true;
      return 0;
    };
    switch (t.parser.Feed(std::string_view(data, len))) {
      case ResponseHeadParser::Event::Head:
        if (t.headQueued) return fail("a second response head after the final one");
        // Where such a body ends is anyone's guess, and a guess is how answers get
        // smuggled: no answer rather than one read to the close.
        if (t.parser.Head().BadLength) return fail("response with an invalid Content-Length");
        if (t.mayBeFollowed(t.parser.Head())) {
          t.headPending = true;
          return len;
        }
        t.queueHeadLocked();
        t.cv.notify_all();
        return len;
      case ResponseHeadParser::Event::Malformed:
        return fail("malformed response head");
      case ResponseHeadParser::Event::Interim:
      case ResponseHeadParser::Event::None:
        return len;
    }
    return 0;
  });
}

size_t onBodyChunk(char* data, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * count;
  return guarded(t, "response body", [&]() -> size_t {
    std::lock_guard lock(t.mu);
    if (t.cancelled) return 0;
    if (!t.headQueued) {
      if (!t.headPending) {
        t.stop = Error("response body before its head");
        t.cancelled = true;
        return 0;
      }
      t.queueHeadLocked();
    }
    // The reader is behind: libcurl keeps this chunk and stops reading the connection
    // (or the stream) until the reader has caught up.
    if (t.bodyBytes >= kBodyHighWater) {
      t.bodyPaused = true;
      t.cv.notify_all();
      return CURL_WRITEFUNC_PAUSE;
    }
    if (len == 0) return 0;
    t.body.emplace_back(data, len);
    t.bodyBytes += len;
    t.cv.notify_all();
    return len;
  });
}

size_t onUploadRead(char* buf, size_t size, size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const size_t cap = size * count;
  std::lock_guard lock(t.mu);
  if (t.cancelled) return CURL_READFUNC_ABORT;
  if (!t.up.empty()) {
    const std::string& piece = t.up.front();
    const size_t n = std::min(cap, piece.size() - t.upAt);
    piece.copy(buf, n, t.upAt);
    t.upAt += n;
    t.upBytes -= n;
    if (t.upAt == piece.size()) {
      t.up.pop_front();
      t.upAt = 0;
    }
    t.cv.notify_all();  // room to read ahead again
    return n;
  }
  if (t.upEnded) return 0;
  t.upPaused = true;
  t.cv.notify_all();
  return CURL_READFUNC_PAUSE;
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

// Everything the request needs, set on a handle of its own that no earlier exchange has
// touched. Options that only tune the exchange may fail without stopping it.
CURLcode configure(Transfer& t, const Destination& dest, const TransportOptions& topts) {
  CURL* h = t.easy.get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  auto tune = [&](CURLoption option, auto value) { (void)curl_easy_setopt(h, option, value); };
  const Request& req = t.req;
  const RequestOptions& opts = t.opts;
  const bool https = dest.origin.starts_with("https:");

  t.url = dest.url;
  set(CURLOPT_URL, t.url.c_str());
  // Neither the target nor a redirect may turn the request into another protocol.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The path goes out as the URL type escaped it; no dot-segment squashing on the way.
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  // Always set, empty meaning none: the desktop's settings decide, not libcurl's own
  // reading of the environment.
  set(CURLOPT_PROXY, t.proxy.c_str());
  // The certificate store is the bundle the system keeps (update-ca-certificates writes
  // every trusted CA into it). Without a directory to search as well, libcurl keeps the
  // parsed store in the multi handle instead of parsing the bundle for every connection.
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  if (https) {
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // A request that finds a connection being opened to its origin waits to share it
    // rather than opening one of its own.
    tune(CURLOPT_PIPEWAIT, 1L);
  }
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(topts.ConnectTimeout.count()));
  if (opts.Timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(opts.Timeout.count()));
  // A proxy's CONNECT answer is not the answer to this request.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_ERRORBUFFER, t.errbuf);
  set(CURLOPT_HEADERFUNCTION, &onHeaderLine);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &onBodyChunk);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HTTPHEADER, t.headers.get());
  tune(CURLOPT_TCP_KEEPALIVE, 1L);
  // Connections unused this long are not used again; the multi handle closes them.
  tune(CURLOPT_MAXAGE_CONN, static_cast<long>(topts.MaxIdleTime.count()));
  // libcurl reads 16 KB at a time by default, and each read becomes one write to the
  // client: large answers then cost four times the system calls they need.
  tune(CURLOPT_BUFFERSIZE, 64L * 1024);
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
    t.uploading = true;
    if (!hasBody) t.upEnded = true;
    const int64_t length = hasBody ? req.ContentLength : 0;
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length < 0 ? -1 : length));
    set(CURLOPT_READFUNCTION, &onUploadRead);
    set(CURLOPT_READDATA, static_cast<void*>(&t));
    if (method != "PUT") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (head) {
    set(CURLOPT_NOBODY, 1L);  // HEAD goes out as such without a custom method
  } else {
    if (method != "GET") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    if (noBody) set(CURLOPT_NOBODY, 1L);
  }

  // Compression is ours to ask for only when the client left the choice to us; a Range
  // asks for bytes of the encoded form, and a HEAD wants the real Content-Length.
  t.askedGzip = !head && !req.Header.Has("Accept-Encoding") && !req.Header.Has("Range");
  if (t.askedGzip) {
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  return rc;
}

Error curlError(CURLcode rc, std::string_view detail) {
  std::string msg = curl_easy_strerror(rc);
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

struct MultiDeleter {
  void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// One libcurl multi handle and the one thread that drives it. Every transfer of a
// Transport runs here, so they share one connection cache (HTTP/2 connections carry
// many exchanges at once), one DNS cache and one parsed certificate store. The thread
// never runs code of the transport's callers and never waits for them: it only moves
// bytes between sockets and each transfer's buffers.
class Engine {
 public:
  explicit Engine(const TransportOptions& options) : options_(options) {
    if (!curlReady()) return;
    share_.reset(curl_share_init());
    if (share_) {
      CURLSH* s = share_.get();
      curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &lockShared);
      curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &unlockShared);
      curl_share_setopt(s, CURLSHOPT_USERDATA, static_cast<void*>(&locks_));
      // TLS sessions belong to each easy handle unless shared; sharing them lets a new
      // connection resume a session instead of a full handshake.
      curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    multi_ = newMulti();
    if (!multi_) {
      stopping_ = true;  // nothing will run: every Start fails at once
      return;
    }
    thread_ = std::thread([this] { run(); });
  }

  ~Engine() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
  }

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool Running() const { return thread_.joinable(); }
  CURLSH* Share() const { return share_.get(); }

  // Hands the transfer to the engine; false when it has stopped.
  bool Start(std::shared_ptr<Transfer> t) { return post(Op::Start, std::move(t)); }
  // The request thread made room for the answer or has more of the upload.
  void Resume(std::shared_ptr<Transfer> t) { (void)post(Op::Resume, std::move(t)); }
  // Ends the transfer early; it finishes as aborted unless it had already finished.
  void Cancel(std::shared_ptr<Transfer> t) { (void)post(Op::Cancel, std::move(t)); }
  void CloseIdle() { (void)post(Op::CloseIdle, nullptr); }

  uint64_t ConnectionsOpened() const { return connections_.load(std::memory_order_relaxed); }

 private:
  enum class Op { Start, Resume, Cancel, CloseIdle };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };

  MultiHandle newMulti() {
    MultiHandle m(curl_multi_init());
    if (!m) return m;
    curl_multi_setopt(m.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(m.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(options_.MaxIdleHandles));
    return m;
  }

  bool post(Op op, std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      commands_.push_back(Command{op, std::move(t)});
    }
    wake();
    return true;
  }

  void wake() {
    std::lock_guard lock(wakeMu_);
    if (multi_) curl_multi_wakeup(multi_.get());
  }

  void run() {
    std::vector<Command> batch;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        batch.swap(commands_);
      }
      for (auto& c : batch) apply(c);
      batch.clear();
      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = std::move(it->second);
        active_.erase(it);
        finish(*t, msg->data.result);
      }
      if (closeIdlePending_ && active_.empty()) recycleMulti();
      // Sleeps until a socket is ready, libcurl's next timer is due, or a command
      // arrives (curl_multi_wakeup).
      curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
    }
    // The transport is going away: whoever still waits learns that its exchange ended.
    for (auto& [easy, t] : active_) finish(*t, CURLE_ABORTED_BY_CALLBACK);
    active_.clear();
    std::vector<Command> rest;
    {
      std::lock_guard lock(mu_);
      rest.swap(commands_);
    }
    for (auto& c : rest) {
      if (c.op == Op::Start) finish(*c.transfer, CURLE_ABORTED_BY_CALLBACK, false);
    }
    std::lock_guard lock(wakeMu_);
    multi_.reset();
  }

  void apply(Command& c) {
    switch (c.op) {
      case Op::Start: {
        CURL* easy = c.transfer->easy.get();
        if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) {
          finish(*c.transfer, CURLE_OUT_OF_MEMORY, false);
          return;
        }
        active_.emplace(easy, std::move(c.transfer));
        return;
      }
      case Op::Resume: {
        // Only a transfer still running: a finished one may have left the multi handle.
        if (!active_.contains(c.transfer->easy.get())) return;
        {
          std::lock_guard lock(c.transfer->mu);
          // Unpausing both directions is harmless: a side with nothing to do pauses
          // again at once.
          c.transfer->bodyPaused = false;
          c.transfer->upPaused = false;
        }
        curl_easy_pause(c.transfer->easy.get(), CURLPAUSE_CONT);
        return;
      }
      case Op::Cancel: {
        auto it = active_.find(c.transfer->easy.get());
        if (it == active_.end()) return;
        auto t = std::move(it->second);
        active_.erase(it);
        finish(*t, CURLE_ABORTED_BY_CALLBACK);
        return;
      }
      case Op::CloseIdle:
        closeIdlePending_ = true;
        return;
    }
  }

  // A fresh multi handle has no connections; the old one closes its idle ones as it goes.
  // Done only between transfers, so that none in flight is touched.
  void recycleMulti() {
    closeIdlePending_ = false;
    MultiHandle fresh = newMulti();
    if (!fresh) return;
    MultiHandle old;
    {
      std::lock_guard lock(wakeMu_);
      old = std::exchange(multi_, std::move(fresh));
    }
  }

  // Engine thread: the transfer is over. The handle goes here, on the thread that used
  // it; the request thread learns the outcome through the transfer.
  void finish(Transfer& t, CURLcode rc, bool inMulti = true) {
    CURL* easy = t.easy.get();
    if (inMulti) curl_multi_remove_handle(multi_.get(), easy);
    long connects = 0;
    if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0)
      connections_.fetch_add(static_cast<uint64_t>(connects), std::memory_order_relaxed);
    {
      std::lock_guard lock(t.mu);
      if (rc == CURLE_OK && !t.stop) {
        if (!t.headQueued && t.headPending) t.queueHeadLocked();
        t.parser.Finish();
        if (t.headQueued) t.trailer = t.parser.Head().Trailer;
      }
      t.result = rc;
      t.errText = t.errbuf;
      t.done = true;
    }
    t.easy.reset();
    t.cv.notify_all();
  }

  TransportOptions options_;
  ShareLocks locks_;  // declared before the share: the share locks them while it goes
  ShareHandle share_;
  std::mutex wakeMu_;  // guards multi_ against being swapped while it is woken
  MultiHandle multi_;

  std::mutex mu_;
  std::vector<Command> commands_;
  bool stopping_ = false;

  // The engine thread's alone.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  bool closeIdlePending_ = false;

  std::atomic<uint64_t> connections_{0};
  std::thread thread_;
};

}  // namespace

const std::error_category& TransportCategory() {
  static const TransportCategoryImpl category;
  return category;
}

std::error_code make_error_code(TransportFailure f) {
  return {static_cast<int>(f), TransportCategory()};
}

struct Transport::Impl {
  explicit Impl(TransportOptions o) : options(o), engine(options) {}
  TransportOptions options;
  Engine engine;
};

Transport::Transport(TransportOptions options) : impl_(std::make_unique<Impl>(options)) {}
Transport::~Transport() = default;

std::shared_ptr<Transport> Transport::Default() {
  // Never destroyed: request threads may still be using it while statics go away.
  static auto* transport = new std::shared_ptr<Transport>(std::make_shared<Transport>());
  return *transport;
}

void Transport::Prepare(const URL& target) {
  if (target.Scheme == "http" || target.Scheme == "https")
    PrepareProxyFor(target.Scheme, target.Host);
}

void Transport::CloseIdleConnections() {
  impl_->engine.CloseIdle();
}

uint64_t Transport::ConnectionsOpened() const {
  return impl_->engine.ConnectionsOpened();
}

Result<void> Transport::RoundTrip(const Request& req, ResponseSink& sink,
                                  const RequestOptions& options) {
  auto dest = destinationOf(req.Target);
  if (!dest) {
    return Fail(failure(TransportFailure::NoResponse, fmt::format("{} request", req.Method),
                        std::move(dest.error())));
  }
  const std::string context = fmt::format("{} {}", req.Method, dest->forMessages);
  if (!HeaderMap::IsToken(req.Method)) {
    return Fail(failure(TransportFailure::NoResponse, context, Error("invalid method")));
  }
  auto headers = headerLines(req);
  if (!headers) return Fail(failure(TransportFailure::NoResponse, context, headers.error()));

  Engine& engine = impl_->engine;
  auto t = std::make_shared<Transfer>(req, options);
  t->headers = std::move(*headers);
  // Asked here, on the request thread: the desktop's settings may take a while to read.
  t->proxy = ProxyFor(req.Target.Scheme, req.Target.Host);
  if (engine.Running()) t->easy.reset(curl_easy_init());
  if (!t->easy) {
    return Fail(
        failure(TransportFailure::NoResponse, context, Error("cannot create a client handle")));
  }
  if (engine.Share()) curl_easy_setopt(t->easy.get(), CURLOPT_SHARE, engine.Share());
  if (CURLcode rc = configure(*t, *dest, impl_->options); rc != CURLE_OK) {
    return Fail(failure(TransportFailure::NoResponse, context, curlError(rc, t->errbuf)));
  }

  int64_t uploadLeft = t->uploading && !t->upEnded ? req.ContentLength : 0;
  // The request thread's side of the upload: reads ahead of the connection, up to a
  // bound, so that a slow body never holds up the engine thread.
  auto readAhead = [&](std::unique_lock<std::mutex>& lock) {
    size_t cap = kUploadRead;
    if (uploadLeft > 0)
      cap = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cap), uploadLeft));
    std::string chunk(cap, '\0');
    lock.unlock();
    std::optional<Error> err;
    size_t got = 0;
    try {
      auto n = req.Body->Read(chunk.data(), cap);
      if (!n) {
        err = Wrap("reading the request body", std::move(n.error()));
      } else {
        got = std::min(*n, cap);
      }
    } catch (...) {
      err = Error("reading the request body: " + describeException());
    }
    if (!err && got == 0 && uploadLeft > 0) {
      // The peer would otherwise wait for the missing bytes while we wait for its answer.
      err = Error(fmt::format("request body ended {} bytes short of its length", uploadLeft));
    }
    if (uploadLeft > 0) uploadLeft -= static_cast<int64_t>(got);
    lock.lock();
    if (err) {
      if (!t->stop) t->stop = std::move(*err);
      t->cancelled = true;
      return false;  // cancel
    }
    // A body longer than announced is cut at its length rather than corrupting the
    // framing of whatever follows on the connection.
    if (got == 0 || (req.ContentLength > 0 && uploadLeft == 0)) t->upEnded = true;
    if (got > 0) {
      chunk.resize(got);
      t->up.push_back(std::move(chunk));
      t->upBytes += got;
    }
    return true;
  };
  auto needsUpload = [&] {
    return t->uploading && !t->upEnded && !t->cancelled && t->upBytes < kUploadAhead;
  };

  if (!engine.Start(t)) {
    return Fail(failure(TransportFailure::NoResponse, context, Error("the transport is closed")));
  }
  std::unique_lock lock(t->mu);

  bool headDelivered = false;
  bool cancelSent = false;
  std::deque<std::string> pieces;
  auto cancel = [&] {
    t->cancelled = true;
    if (cancelSent) return;
    cancelSent = true;
    lock.unlock();
    engine.Cancel(t);
    lock.lock();
  };
  for (;;) {
    if (t->head) {
      Response head = std::move(*t->head);
      t->head.reset();
      const bool skip = t->cancelled;
      lock.unlock();
      Result<void> r;
      if (!skip) r = sink.OnHead(head);
      lock.lock();
      if (skip) continue;
      if (!r) {
        if (!t->stop || !t->stoppedBySink) t->stop = std::move(r.error());
        t->stoppedBySink = true;
        cancel();
      } else {
        headDelivered = true;
      }
      continue;
    }
    if (!t->body.empty()) {
      pieces.clear();
      pieces.swap(t->body);
      t->bodyBytes = 0;
      const bool resume = t->bodyPaused && !t->done;
      t->bodyPaused = false;
      const bool skip = t->cancelled;  // ended early: the rest is not wanted
      lock.unlock();
      if (resume) engine.Resume(t);
      Result<void> r;
      for (const auto& piece : pieces) {
        if (skip || !r) break;
        r = sink.OnBody(piece);
      }
      lock.lock();
      if (!r) {
        t->stop = std::move(r.error());
        t->stoppedBySink = true;
        cancel();
      }
      continue;
    }
    if (t->done) break;
    if (needsUpload()) {
      if (!readAhead(lock)) {
        cancel();
        continue;
      }
      if (t->upPaused) {
        t->upPaused = false;
        lock.unlock();
        engine.Resume(t);
        lock.lock();
      }
      continue;
    }
    t->cv.wait(lock);
  }

  const CURLcode rc = t->result;
  if (rc == CURLE_OK && !t->stop) {
    if (!headDelivered) {
      return Fail(failure(TransportFailure::NoResponse, context, Error("no response head")));
    }
    HeaderMap trailer = std::move(t->trailer);
    lock.unlock();
    if (!trailer.Empty()) sink.OnTrailer(trailer);
    return {};
  }
  Error cause = t->stop ? std::move(*t->stop) : curlError(rc, t->errText);
  TransportFailure where = t->stoppedBySink ? TransportFailure::Stopped
                           : headDelivered  ? TransportFailure::BrokeOff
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

}  // namespace vestrel::http
