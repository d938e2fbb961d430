#include "platform/http/h2_session.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/fd.h"
#include "platform/http/server_fields.h"
#include "platform/http/tls.h"
#include "platform/http/url.h"

namespace vestrel::http {
namespace {

using Clock = std::chrono::steady_clock;
using Io = tls::Stream::Io;

// Each stream's receive window: what a handler that does not read can have buffered. The
// connection's own window is handed back as bytes arrive, so a stalled stream never
// stalls the others.
constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnectionWindow = 1 << 20;
constexpr uint32_t kMaxStreams = 128;
// What a handler's Write may have queued for its stream before it waits for the peer.
constexpr size_t kOutCap = 256 * 1024;
// Frames the loop gathers before it writes them out in one go.
constexpr size_t kSendBatch = 64 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Fields of an HTTP/1.1 connection rather than of the answer; HTTP/2 forbids them.
bool connectionSpecific(std::string_view name) {
  for (std::string_view f :
       {"connection", "keep-alive", "transfer-encoding", "upgrade", "proxy-connection"}) {
    if (HeaderMap::EqualFold(name, f)) return true;
  }
  return false;
}

class Session;

// One stream, shared by the loop and its handler's thread. Fields marked [mu] are guarded
// by the session's mutex; the others belong to one side.
struct H2Stream {
  int32_t id = 0;
  Request req;  // the loop's until dispatch, the handler's after
  size_t headerBytes = 0;
  std::string cookies;  // cookie fields, joined
  bool dispatched = false;
  bool hasBody = false;  // the handler was given a Body to read
  bool tooLarge = false;

  // [mu] request body
  std::string in;
  size_t inAt = 0;
  bool inEnd = false;
  size_t consumed = 0;  // read by the handler, not yet given back to the peer's window

  // [mu] answer
  bool headReady = false, headSubmitted = false, endWithHead = false;
  std::vector<std::pair<std::string, std::string>> head;
  std::string out;
  size_t outAt = 0;
  bool outEnd = false;
  bool deferred = false;  // the data source waits for a Write
  bool abort = false, resetSent = false;

  // [mu] the stream is over for the protocol: reads and writes of the handler fail
  bool closed = false;
  bool complete = false;  // our answer went out whole
  std::condition_variable cv;
};

class Session {
 public:
  Session(tls::Stream& tls, H2Connection& c) : tls_(tls), c_(c) {}
  ~Session() {
    if (ng_) nghttp2_session_del(ng_);
  }
  void run();

  // For handler threads.
  std::mutex mu;
  void ring() {
    char b = 0;
    (void)!::write(bellWrite_.get(), &b, 1);
  }
  void markDirty(int32_t id) {  // with mu held
    dirty_.push_back(id);
  }

 private:
  bool setup();
  void dispatch(const std::shared_ptr<H2Stream>& st);
  void answerStatus(int32_t id, int status);
  void processDirty();
  // Reads what the socket has into the session; false once the connection is over.
  bool readIn(short& events);
  bool writeOut(short& events);
  void closeAll();
  void joinFinished(bool all);
  // Handlers running and answers not yet out; a stream whose request head is still
  // arriving does not count, as a request head in progress on HTTP/1.1 is still waiting.
  size_t busy() {
    std::lock_guard lk(mu);
    size_t n = running_;
    for (const auto& [id, st] : streams_) n += st->dispatched ? 1 : 0;
    return n;
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user);
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user);
  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user);
  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* user);
  static ssize_t readData(nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void* user);

  std::shared_ptr<H2Stream> find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  tls::Stream& tls_;
  H2Connection& c_;
  nghttp2_session* ng_ = nullptr;
  Fd bellRead_, bellWrite_;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams_;  // [mu] open streams
  std::vector<int32_t> dirty_;                            // [mu]
  size_t running_ = 0;                                    // [mu] handlers not yet returned
  struct Worker {
    std::thread thread;
    bool done = false;  // [mu]
  };
  std::list<Worker> workers_;
  std::string out_;
  size_t outAt_ = 0;
  bool goaway_ = false;
};

// ---- the handler's side ----

class H2Body final : public Body {
 public:
  H2Body(Session& s, std::shared_ptr<H2Stream> st) : s_(s), st_(std::move(st)) {}
  Result<size_t> Read(char* dst, size_t cap) override {
    if (!st_) return Fail("http: request body read after its handler returned");
    if (cap == 0) return size_t{0};
    std::unique_lock lk(s_.mu);
    H2Stream& st = *st_;
    st.cv.wait(lk, [&] { return st.inAt < st.in.size() || st.inEnd || st.closed; });
    if (st.inAt < st.in.size()) {
      size_t n = std::min(cap, st.in.size() - st.inAt);
      std::memcpy(dst, st.in.data() + st.inAt, n);
      st.inAt += n;
      if (st.inAt == st.in.size()) {
        st.in.clear();
        st.inAt = 0;
      }
      st.consumed += n;
      s_.markDirty(st.id);
      lk.unlock();
      s_.ring();
      return n;
    }
    if (st.inEnd) return size_t{0};
    return Fail("http: the request's stream was reset");
  }
  void detach() { st_.reset(); }

 private:
  Session& s_;
  std::shared_ptr<H2Stream> st_;
};

class H2Writer final : public ResponseWriter {
 public:
  H2Writer(Session& s, std::shared_ptr<H2Stream> st, bool headRequest)
      : s_(s), st_(std::move(st)), headRequest_(headRequest) {}

  HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status >= 100 && status <= 199) return;  // interim answers are not passed on
    status_ = (status < 100 || status > 999) ? 500 : status;
  }
  Result<size_t> Write(std::string_view chunk) override {
    if (broken_) return Fail("http: write on a broken or aborted answer");
    if (!headSent_) sendHead(false);
    if (!bodyAllowed_) return Fail("http: the answer's status allows no body");
    if (headRequest_) return chunk.size();  // HEAD: the body is dropped
    if (length_ >= 0 && written_ + static_cast<int64_t>(chunk.size()) > length_) {
      return Fail("http: wrote more than the declared Content-Length");
    }
    size_t done = 0;
    while (done < chunk.size()) {
      std::unique_lock lk(s_.mu);
      H2Stream& st = *st_;
      st.cv.wait(lk, [&] { return st.out.size() - st.outAt < kOutCap || st.closed; });
      if (st.closed) {
        broken_ = true;
        return Fail("http: the stream was reset by the peer");
      }
      if (st.outAt > 0 && st.outAt == st.out.size()) {
        st.out.clear();
        st.outAt = 0;
      }
      size_t n = std::min(chunk.size() - done, kOutCap - (st.out.size() - st.outAt));
      st.out.append(chunk.substr(done, n));
      done += n;
      s_.markDirty(st.id);
      lk.unlock();
      s_.ring();
    }
    written_ += static_cast<int64_t>(chunk.size());
    return chunk.size();
  }
  bool CanFlush() const override { return true; }
  Result<void> Flush() override {
    if (broken_) return Fail("http: flush on a broken or aborted answer");
    if (!headSent_) sendHead(false);
    return {};
  }
  void Abort() override {
    broken_ = true;
    std::unique_lock lk(s_.mu);
    st_->abort = true;
    s_.markDirty(st_->id);
    lk.unlock();
    s_.ring();
  }

  // After the handler returned.
  void finish() {
    if (broken_) return;
    if (!headSent_) sendHead(true);
    if (endedWithHead_) return;
    if (length_ >= 0 && written_ < length_) return Abort();  // the peer must not take it whole
    std::unique_lock lk(s_.mu);
    st_->outEnd = true;
    s_.markDirty(st_->id);
    lk.unlock();
    s_.ring();
  }

 private:
  void sendHead(bool final) {
    headSent_ = true;
    const int code = status_ != 0 ? status_ : 200;
    bodyAllowed_ = code >= 200 && code != 204 && code != 304;
    const int64_t declared = DeclaredLength(header_);
    int64_t sendLength = -1;
    if (!bodyAllowed_) {
      if (code == 304) sendLength = declared;  // describes the cached entity
    } else if (headRequest_) {
      sendLength = declared;
    } else if (declared >= 0) {
      length_ = sendLength = declared;
    } else if (final) {
      sendLength = 0;
    }
    std::vector<std::pair<std::string, std::string>> head;
    head.emplace_back(":status", std::to_string(code));
    for (const HeaderMap::Field& f : header_) {
      if (HeaderMap::EqualFold(f.name, "Content-Length") || connectionSpecific(f.name)) continue;
      std::string name = lower(f.name);
      for (const std::string& v : f.values) head.emplace_back(name, v);
    }
    if (sendLength >= 0) head.emplace_back("content-length", std::to_string(sendLength));
    std::unique_lock lk(s_.mu);
    st_->head = std::move(head);
    st_->headReady = true;
    endedWithHead_ = !bodyAllowed_ || headRequest_ || (final && declared <= 0);
    st_->endWithHead = endedWithHead_;
    s_.markDirty(st_->id);
    lk.unlock();
    s_.ring();
  }

  Session& s_;
  std::shared_ptr<H2Stream> st_;
  HeaderMap header_;
  int status_ = 0;
  bool headSent_ = false, broken_ = false, bodyAllowed_ = true, endedWithHead_ = false;
  const bool headRequest_;
  int64_t length_ = -1;
  int64_t written_ = 0;
};

// ---- the loop's side ----

bool Session::setup() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  bellRead_.reset(fds[0]);
  bellWrite_.reset(fds[1]);

  nghttp2_session_callbacks* cb = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // The stream's window is given back as its handler reads, not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_deflate_dynamic_table_size(opt, 4096);
  int rc = nghttp2_session_server_new2(&ng_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rc != 0) return false;

  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(std::min<size_t>(c_.Options.MaxHeaderBytes, UINT32_MAX))},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  if (nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    return false;
  }
  return nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
}

int Session::onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
  auto* s = static_cast<Session*>(user);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<H2Stream>();
  st->id = f->hd.stream_id;
  st->req.ContentLength = -1;
  st->req.RemoteAddr = s->c_.RemoteAddr;
  std::lock_guard lk(s->mu);
  s->streams_[st->id] = std::move(st);
  return 0;
}

int Session::onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* s = static_cast<Session*>(user);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = s->find(f->hd.stream_id);
  if (!st || st->tooLarge) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // Counted as HTTP/1.1 would: "name: value\r\n".
  st->headerBytes += namelen + valuelen + 4;
  if (st->headerBytes > s->c_.Options.MaxHeaderBytes) {
    st->tooLarge = true;
    return 0;
  }
  Request& r = st->req;
  if (n == ":method") {
    r.Method = v;
  } else if (n == ":path") {
    r.RequestURI = v;
  } else if (n == ":authority") {
    r.Host = v;
  } else if (n == ":scheme") {
  } else if (n == "cookie") {
    // HTTP/2 may split the cookie field; handlers see it whole, as HTTP/1.1 sends it.
    if (st->cookies.empty() && !r.Header.Add("cookie", v)) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (!st->cookies.empty()) st->cookies.append("; ");
    st->cookies.append(v);
  } else if (!r.Header.Add(n, v)) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // a field HeaderMap refuses
  }
  return 0;
}

int Session::onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* user) {
  auto* s = static_cast<Session*>(user);
  auto st = s->find(f->hd.stream_id);
  if (!st) return 0;
  const bool end = (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (end) {
      std::lock_guard lk(s->mu);
      st->inEnd = true;
    }
    s->dispatch(st);
    return 0;
  }
  if ((f->hd.type == NGHTTP2_DATA || f->hd.type == NGHTTP2_HEADERS) && end) {
    std::lock_guard lk(s->mu);
    st->inEnd = true;  // trailers, if any, are not passed on
    st->cv.notify_all();
  }
  return 0;
}

int Session::onDataChunk(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user) {
  auto* s = static_cast<Session*>(user);
  nghttp2_session_consume_connection(ng, len);
  auto st = s->find(id);
  std::unique_lock lk(s->mu);
  if (!st || !st->dispatched || st->complete || !st->hasBody) {
    lk.unlock();
    nghttp2_session_consume_stream(ng, id, len);  // nobody reads it: let it flow
    return 0;
  }
  st->in.append(reinterpret_cast<const char*>(data), len);
  st->cv.notify_all();
  return 0;
}

int Session::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  auto* s = static_cast<Session*>(user);
  std::lock_guard lk(s->mu);
  auto it = s->streams_.find(id);
  if (it == s->streams_.end()) return 0;
  it->second->closed = true;
  it->second->cv.notify_all();
  s->streams_.erase(it);
  return 0;
}

int Session::onFrameSend(nghttp2_session* ng, const nghttp2_frame* f, void* user) {
  auto* s = static_cast<Session*>(user);
  if ((f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS) ||
      (f->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  auto st = s->find(f->hd.stream_id);
  if (!st) return 0;
  std::unique_lock lk(s->mu);
  st->complete = true;
  // The answer is out while the request is still coming: the peer need send no more.
  if (!st->inEnd && !st->resetSent) {
    st->resetSent = true;
    lk.unlock();
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

ssize_t Session::readData(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                          nghttp2_data_source* src, void* user) {
  auto* s = static_cast<Session*>(user);
  auto* st = static_cast<H2Stream*>(src->ptr);
  std::lock_guard lk(s->mu);
  size_t n = std::min(len, st->out.size() - st->outAt);
  std::memcpy(buf, st->out.data() + st->outAt, n);
  st->outAt += n;
  if (n > 0) st->cv.notify_all();  // room for the writer
  if (st->outAt == st->out.size() && st->outEnd) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (n == 0 && st->abort) {
    // A broken answer ends in a reset once what the handler wrote before the break is out.
    st->resetSent = true;
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  } else if (n == 0) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

void Session::answerStatus(int32_t id, int status) {
  std::string code = std::to_string(status);
  nghttp2_nv nv[] = {{reinterpret_cast<uint8_t*>(const_cast<char*>(":status")),
                      reinterpret_cast<uint8_t*>(code.data()), 7, code.size(),
                      NGHTTP2_NV_FLAG_NONE}};
  nghttp2_submit_response(ng_, id, nv, 1, nullptr);
}

void Session::dispatch(const std::shared_ptr<H2Stream>& st) {
  Request& r = st->req;
  if (st->tooLarge) return answerStatus(st->id, 431);
  if (!st->cookies.empty() && !r.Header.Set("cookie", st->cookies)) {
    return answerStatus(st->id, 400);
  }
  if (r.Host.empty()) r.Host = std::string(r.Header.Get("host"));
  auto target = ParseRequestURI(r.RequestURI);
  if (r.Method.empty() || !target || !ValidHost(r.Host) || r.Method == "CONNECT") {
    return answerStatus(st->id, 400);
  }
  r.Target = std::move(*target);
  // A stream that a connection Shutdown already took as idle is not started.
  int expected = kConnIdle;
  if (goaway_ ||
      (!c_.State.compare_exchange_strong(expected, kConnActive) && expected == kConnClosing)) {
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  {
    std::lock_guard lk(mu);
    if (!st->inEnd) {
      std::string_view cl = r.Header.Get("content-length");
      int64_t n = -1;
      auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      r.ContentLength = (!cl.empty() && ec == std::errc() && end == cl.data() + cl.size()) ? n : -1;
    } else {
      r.ContentLength = 0;
    }
    st->dispatched = true;
    st->hasBody = !st->inEnd;
    ++running_;
  }
  workers_.emplace_back();
  Worker* w = &workers_.back();
  std::shared_ptr<H2Body> body;
  if (!st->inEnd) {
    body = std::make_shared<H2Body>(*this, st);
    r.Body = body;
  }
  try {
    w->thread = std::thread([this, st, w, body] {
      {
        H2Writer writer(*this, st, st->req.Method == "HEAD");
        bool threw = false;
        try {
          c_.Serve(writer, st->req);
        } catch (...) {
          threw = true;
        }
        if (body) body->detach();
        st->req.Body.reset();
        if (threw) {
          writer.Abort();
        } else {
          writer.finish();
        }
      }
      std::lock_guard lk(mu);
      w->done = true;
      --running_;
      markDirty(0);
      ring();
    });
  } catch (...) {
    workers_.pop_back();
    std::lock_guard lk(mu);
    --running_;
    st->dispatched = false;
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_INTERNAL_ERROR);
  }
}

void Session::processDirty() {
  std::vector<int32_t> ids;
  {
    std::lock_guard lk(mu);
    ids.swap(dirty_);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (int32_t id : ids) {
    if (id == 0) continue;
    std::shared_ptr<H2Stream> st;
    {
      std::lock_guard lk(mu);
      st = find(id);
    }
    if (!st) continue;
    std::unique_lock lk(mu);
    // Broken before any of the answer was ready: nothing to send but the reset. Otherwise the
    // head and what was written go out first (the data source ends them with the reset), as
    // they do on HTTP/1.1 before the connection closes: a page sees the status and the part
    // that came, then the break.
    if (st->abort && !st->resetSent && !st->headReady) {
      st->resetSent = true;
      lk.unlock();
      nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      continue;
    }
    if (size_t n = std::exchange(st->consumed, 0)) {
      lk.unlock();
      nghttp2_session_consume_stream(ng_, id, n);
      lk.lock();
    }
    if (st->headReady && !st->headSubmitted) {
      st->headSubmitted = true;
      auto head = st->head;
      bool endWithHead = st->endWithHead;
      lk.unlock();
      std::vector<nghttp2_nv> nv;
      for (auto& [n, v] : head) {
        nv.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                      n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
      }
      nghttp2_data_provider data{};
      data.source.ptr = st.get();
      data.read_callback = readData;
      if (nghttp2_submit_response(ng_, id, nv.data(), nv.size(), endWithHead ? nullptr : &data) !=
          0) {
        nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
      }
      continue;
    }
    if (st->deferred && (st->outAt < st->out.size() || st->outEnd || st->abort)) {
      st->deferred = false;
      lk.unlock();
      nghttp2_session_resume_data(ng_, id);
    }
  }
}

bool Session::readIn(short& events) {
  char buf[16 * 1024];
  // A bounded number of reads per turn, so answers go out while a big upload comes in.
  for (int i = 0; i < 16; ++i) {
    size_t got = 0;
    Io r = tls_.ReadSome(buf, sizeof buf, got);
    if (r == Io::WantRead) {
      events |= POLLIN;
      return true;
    }
    if (r == Io::WantWrite) {
      events |= POLLOUT;
      return true;
    }
    if (r != Io::Done) return false;
    if (nghttp2_session_mem_recv(ng_, reinterpret_cast<const uint8_t*>(buf), got) < 0) {
      return false;
    }
  }
  return true;
}

bool Session::writeOut(short& events) {
  for (;;) {
    if (outAt_ == out_.size()) {
      out_.clear();
      outAt_ = 0;
      while (out_.size() < kSendBatch) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(ng_, &data);
        if (n < 0) return false;
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (out_.empty()) return true;
    }
    size_t put = 0;
    Io r = tls_.WriteSome(out_.data() + outAt_, out_.size() - outAt_, put);
    if (r == Io::Done) {
      outAt_ += put;
      continue;
    }
    if (r == Io::WantWrite) {
      events |= POLLOUT;
      return true;
    }
    if (r == Io::WantRead) {
      events |= POLLIN;
      return true;
    }
    return false;
  }
}

void Session::closeAll() {
  std::lock_guard lk(mu);
  for (auto& [id, st] : streams_) {
    st->closed = true;
    st->cv.notify_all();
  }
  streams_.clear();
}

void Session::joinFinished(bool all) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    bool done;
    {
      std::lock_guard lk(mu);
      done = it->done;
    }
    if (!done && !all) {
      ++it;
      continue;
    }
    if (it->thread.joinable()) it->thread.join();
    it = workers_.erase(it);
  }
}

void Session::run() {
  if (!setup()) return;
  // As on HTTP/1.1, where a kept-alive connection waits for its next request head no
  // longer than either limit.
  auto idleLimit = c_.Options.IdleTimeout;
  if (c_.Options.HeaderTimeout.count() > 0 &&
      (idleLimit.count() == 0 || c_.Options.HeaderTimeout < idleLimit)) {
    idleLimit = c_.Options.HeaderTimeout;
  }
  Clock::time_point idleSince = Clock::now();
  bool ok = true;
  while (ok) {
    short events = 0;
    ok = readIn(events);
    if (!ok) break;
    if (!goaway_ && c_.Stopping.load()) {
      // No new streams from here; those in progress go on.
      goaway_ = true;
      nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
    }
    processDirty();
    joinFinished(false);
    ok = writeOut(events);
    if (!ok) break;

    const bool idle = busy() == 0;
    if (idle) {
      c_.State.store(kConnIdle);
    } else {
      idleSince = Clock::now();
    }
    const bool flushed = outAt_ == out_.size();
    if (idle && flushed &&
        (goaway_ || (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_)))) {
      break;
    }
    if (idle && idleLimit.count() > 0 && !goaway_ && Clock::now() - idleSince >= idleLimit) {
      goaway_ = true;
      nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      continue;
    }
    if (tls_.Buffered()) continue;
    int timeout = -1;
    if (idle && idleLimit.count() > 0 && !goaway_) {
      auto left = idleLimit - (Clock::now() - idleSince);
      timeout = static_cast<int>(
          std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    pollfd fds[3] = {{tls_.Fd(), static_cast<short>(events | POLLIN), 0},
                     {bellRead_.get(), POLLIN, 0},
                     {goaway_ ? -1 : c_.WakeFd, POLLIN, 0}};
    if (::poll(fds, 3, timeout) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) {
      char drain[256];
      while (::read(bellRead_.get(), drain, sizeof drain) > 0) {
      }
    }
  }
  // The connection is over: handlers still writing or reading find their stream gone.
  closeAll();
  joinFinished(true);
  if (ok) tls_.CloseNotify();
}

}  // namespace

void ServeH2(tls::Stream& stream, H2Connection conn) {
  Session s(stream, conn);
  s.run();
}

}  // namespace vestrel::http
