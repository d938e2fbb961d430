#pragma once
// HTTP/2 on one connection of http::Server, once ALPN chose h2. The connection's thread
// owns the protocol session (framing, HPACK, flow control); every stream's request goes to
// the handler on a thread of its own, so one handler that blocks (a backend, a long
// answer) holds up no other stream.
//
// What a handler sees is what it sees on HTTP/1.1: Method, RequestURI and Target from
// :path, Host from :authority (else the host field), the fields in order of arrival
// (cookie fields joined into one, as HTTP/1.1 carries them), RemoteAddr the TCP peer,
// ContentLength from content-length or -1, Body streamed as DATA arrives; Takeover is
// null. The stream's window opens only as the handler reads, so an upload goes no faster
// than its handler takes it.
//
// What the peer sees: the head once, each Write as DATA with the stream's own window, so
// a slow reader of one stream stalls only that stream's writer, and a writer never has
// more than a little of its answer buffered. Fields that belong to HTTP/1.1 connections
// are not sent. A stream the peer resets makes its handler's Read and Write fail.
//
// Shutdown: GOAWAY, streams in progress go on until they end or the connection is cut.

#include <atomic>
#include <string>

#include "platform/http/handler.h"
#include "platform/http/server.h"

namespace vestrel::http {

namespace tls {
class Stream;
}

// A connection's state as Server::Shutdown reads it.
inline constexpr int kConnIdle = 0;     // no request in progress
inline constexpr int kConnActive = 1;   // a request is being read or answered
inline constexpr int kConnClosing = 2;  // taken by Shutdown while idle

struct H2Connection {
  const Handler& Serve;
  const ServerOptions& Options;
  const std::atomic<bool>& Stopping;
  std::atomic<int>& State;
  int WakeFd;  // readable once Shutdown began
  std::string RemoteAddr;
};

// Runs the connection to its end; returns once every stream's handler has returned.
void ServeH2(tls::Stream& stream, H2Connection conn);

}  // namespace vestrel::http
