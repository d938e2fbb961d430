#pragma once
// Taking a connection over from the server that received an upgrade request. The server
// offers it on the request (Request::Takeover) whenever the request asks for an upgrade
// (HTTP/1.1, "Connection: upgrade" and an Upgrade field); a handler that accepts takes the
// socket, answers on it itself (the 101 head included) and speaks the new protocol there.
// A handler that does not accept ignores the offer and answers as for any request.

#include <string>

#include "platform/base/result.h"

namespace vestrel::http {

struct TakenConnection {
  // The connection's socket, blocking as the server left it. The server still owns it:
  // valid until the handler returns, closed by the server then. Server::Shutdown's
  // deadline cuts it off (shutdown(2)) like any connection still busy. On a TLS
  // connection it is one end of a socket pair (AF_UNIX) whose bytes the server carries
  // through TLS both ways: the handler reads and writes plain bytes all the same, and its
  // shutdown(SHUT_WR) reaches the peer as the end of the stream.
  int Fd = -1;
  // What the server had already read from the socket past the request's header: the
  // first bytes of the new protocol.
  std::string Pending;
};

class ConnectionTakeover {
 public:
  virtual ~ConnectionTakeover() = default;
  // Hands the connection over, at most once, and only while nothing of an answer has been
  // written through the handler's ResponseWriter. From then on that writer refuses every
  // write, and the connection ends when the handler returns.
  virtual Result<TakenConnection> Take() = 0;
};

}  // namespace vestrel::http
