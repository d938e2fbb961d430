// The origin: the shell's own scripts are answered from memory before the callback returns
// (the page's parser waits for them), and so is any plain GET whose answer the handler has
// at hand (a stored answer held in memory); every other request goes to the asset handler
// off the UI thread. A short answer of known length comes back whole from memory; any
// other answer comes back as a response whose body is a socket the handler's writes go
// into as they happen.

#include <errno.h>
#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/http/no_wait.h"
#include "platform/http/recording_writer.h"
#include "platform/http/status.h"
#include "platform/shell/gtk/gobject.h"
#include "platform/shell/gtk/state.h"

namespace vestrel::shell::gtk {
namespace {

using RequestPtr = GObjectPtr<WebKitURISchemeRequest>;

// Answers up to this size are handed over whole rather than streamed.
constexpr int64_t kMemoryAnswer = 256 * 1024;

int64_t declaredLength(const http::HeaderMap& h) {
  std::string_view v = h.Get("Content-Length");
  int64_t n = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0) return -1;
  return n;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The head of an answer, copied for the UI thread.
struct Head {
  int Status = 200;
  Fields Header;
  std::string ContentType;
};

Head headOf(int status, const http::HeaderMap& header) {
  Head head{status, {}, std::string(header.Get("Content-Type"))};
  for (const auto& field : header) {
    for (const auto& v : field.values) head.Header.emplace_back(field.name, v);
  }
  return head;
}

// UI thread: hands WebKit the answer, its body read from stream (length -1: unknown).
void finishWith(WebKitURISchemeRequest* request, const Head& head, GInputStream* stream,
                gint64 length) {
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream, length));
  std::string reason(http::StatusText(head.Status));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(head.Status),
                                        reason.empty() ? nullptr : reason.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : head.Header) {
    soup_message_headers_append(h, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), h);  // takes h
  if (!head.ContentType.empty()) {
    webkit_uri_scheme_response_set_content_type(response.get(), head.ContentType.c_str());
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Answers one request. The body socket is a stream socket pair: WebKit reads one end as a
// pollable stream, we write the other. Before handing it over, one byte is left unread in
// our end's receive queue: closing our end with it still there makes WebKit's reads fail
// (ECONNRESET) once the data is consumed, which is how an answer is broken off; closing
// after reading it gives a clean end of body.
class SchemeWriter final : public http::RecordingWriter {
 public:
  // onUIThread: made on the UI thread, which then hands WebKit the answer itself.
  SchemeWriter(std::shared_ptr<State> state, RequestPtr request, bool head, bool onUIThread)
      : state_(std::move(state)),
        request_(std::move(request)),
        head_(head),
        onUIThread_(onUIThread) {}
  SchemeWriter(const SchemeWriter&) = delete;
  SchemeWriter& operator=(const SchemeWriter&) = delete;
  ~SchemeWriter() override {
    if (request_) {
      // Only reached if Finish was never called; the request still goes back to its thread.
      onUI([request = std::move(request_)] {});
    }
  }

  Result<size_t> Write(std::string_view chunk) override {
    CommitDefault();
    if (memory_ && !aborted_) {
      if (length_ < 0) {
        body_.append(chunk);
        return chunk.size();
      }
      // Not beyond the declared length: the answer stays what its head says, and bounded.
      const size_t room = static_cast<size_t>(length_) - body_.size();
      body_.append(chunk.substr(0, room));
      if (chunk.size() > room) return Fail("more body than the declared Content-Length");
      return chunk.size();
    }
    if (broken_ || !socket_) {
      return Fail(Error("the page no longer reads this answer",
                        std::make_error_code(std::errc::broken_pipe)));
    }
    size_t done = 0;
    while (done < chunk.size()) {
      ssize_t n = ::send(socket_.get(), chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        broken_ = true;
        return Fail(Error("the page no longer reads this answer",
                          std::error_code(errno, std::generic_category())));
      }
      done += static_cast<size_t>(n);
    }
    return chunk.size();
  }

  void Abort() override {
    if (TakeStatus(200) || (memory_ && !aborted_)) failLoad("the answer broke off");
    aborted_ = true;
  }

  void Finish() {
    if (TakeStatus(200)) commit(200, false);
    if (memory_ && !aborted_) {
      post(std::move(body_));
      return;
    }
    if (socket_ && !aborted_) {
      char marker;
      (void)::recv(socket_.get(), &marker, 1, MSG_DONTWAIT);
    }
    socket_.reset();
  }

 protected:
  void OnCommit(int status) override { commit(status, true); }

 private:
  void commit(int status, bool withBody) {
    length_ = head_ || status == 204 || status == 304 ? -1 : declaredLength(header_);
    // A short answer of known length goes to WebKit from memory once it is complete: no
    // socket pair, and WebKit reads it without waiting on a stream. On the UI thread every
    // answer does, whatever its length: WebKit reads a stream on this thread too, so a
    // write that waited for it would never end.
    if (withBody && (onUIThread_ || (length_ >= 0 && length_ <= kMemoryAnswer))) {
      memory_ = true;
      if (length_ >= 0) body_.reserve(static_cast<size_t>(length_));
      return;
    }
    Fd peer;
    if (withBody) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        failLoad("no socket for the answer");
        return;
      }
      socket_ = Fd(pair[0]);
      peer = Fd(pair[1]);
      (void)::send(peer.get(), "!", 1, MSG_NOSIGNAL);
    }
    // Content-Length describes a body only where there is one.
    onUI([state = state_, request = std::move(request_), peer = std::move(peer), length = length_,
          head = headOf(status, header_)]() mutable {
      if (state->Closed) return;
      GObjectPtr<GInputStream> stream(peer ? g_unix_input_stream_new(peer.release(), TRUE)
                                           : g_memory_input_stream_new());
      finishWith(request.get(), head, stream.get(), peer ? length : 0);
    });
  }

  // The whole body of a short answer, from memory.
  void post(std::string body) {
    onUI([state = state_, request = std::move(request_), head = headOf(StatusCode(), header_),
          body = std::move(body)]() mutable {
      if (state->Closed) return;
      const auto size = static_cast<gint64>(body.size());
      auto* kept = new std::string(std::move(body));
      GBytesPtr bytes(g_bytes_new_with_free_func(
          kept->data(), kept->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
          kept));
      GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
      finishWith(request.get(), head, stream.get(), size);
    });
  }

  void failLoad(const char* why) {
    onUI([state = state_, request = std::move(request_), why] {
      if (state->Closed) return;
      GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, why));
      webkit_uri_scheme_request_finish_error(request.get(), error.get());
    });
  }

  template <class Fn>
  void onUI(Fn&& fn) {
    if (onUIThread_) {
      fn();
    } else {
      state_->UI->Post(std::forward<Fn>(fn));
    }
  }

  std::shared_ptr<State> state_;
  RequestPtr request_;
  bool head_;
  bool onUIThread_;
  Fd socket_;
  bool memory_ = false;
  int64_t length_ = -1;
  std::string body_;
  bool aborted_ = false;
  bool broken_ = false;
};

std::string readBody(WebKitURISchemeRequest* request) {
  std::string body;
  GObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return body;
  char buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(stream.get(), buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  return body;
}

// One request on its way through the asset handler.
struct Job {
  std::shared_ptr<State> Shell;
  RequestPtr Request;
  Incoming In;
};

void runJob(Job& job) {
  SchemeWriter w(job.Shell, std::move(job.Request), job.In.Method == "HEAD", false);
  try {
    Serve(job.Shell->Serve, std::move(job.In), w);
  } catch (...) {
    w.Abort();  // Serve does not throw; this keeps the thread entry safe regardless
  }
  w.Finish();
}

}  // namespace

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
  if (!state || state->Closed) return;

  Incoming in;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  in.Method = method ? method : "GET";
  in.URI = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, h);
    const char *name, *value;
    while (soup_message_headers_iter_next(&it, &name, &value)) in.Header.Add(name, value);
  }
  // A refused request is answered without touching its body: a foreign frame's body is none
  // of our business, and some bodies are not safe to read here.
  if (RefusalStatus(in.Method, in.Header) == 0 && in.Method != "GET" && in.Method != "HEAD") {
    in.Body = readBody(request);
  }

  // The shell's own scripts are always at hand; so is whatever a handler that can be asked
  // without waiting has in memory. A request thread costs an answer two trips through this
  // thread's queue, which on a busy page waits behind painting.
  if (AnswersFromMemory(in) || (state->AskWithoutWaiting && in.Method == "GET" &&
                                RefusalStatus(in.Method, in.Header) == 0)) {
    SchemeWriter w(state, Ref(request), false, true);
    bool atHand = true;
    try {
      http::NoWaitScope noWait;
      Serve(state->Serve, in, w);
    } catch (const http::WouldWait&) {
      atHand = false;
    }
    if (atHand || w.Committed()) {
      // Not at hand after it began to answer: no second answer may follow.
      if (!atHand) w.Abort();
      w.Finish();
      return;
    }
  }
  // The request lane, as a handler may take as long as it likes (an event stream never
  // ends) and must not hold up the page's calls.
  Job job{state, Ref(request), std::move(in)};
  if (!state->Work->Post(Lane::Requests, [job = std::move(job)]() mutable { runJob(job); })) {
    std::fprintf(stderr, "perch: no thread for %s\n", webkit_uri_scheme_request_get_uri(request));
    GErrorPtr failed(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no thread for the request"));
    webkit_uri_scheme_request_finish_error(request, failed.get());
  }
}

}  // namespace vestrel::shell::gtk
