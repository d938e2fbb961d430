#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/http/body.h"
#include "platform/http/header_map.h"
#include "platform/http/url.h"

namespace vestrel::http {

class ConnectionTakeover;

struct Request {
  std::string Method = "GET";
  // For a request a server received: path and query as received (RequestURI holds the
  // raw target). For a request to send: the absolute URL to send it to.
  URL Target;
  std::string RequestURI;
  HeaderMap Header;
  // The Host the request names (server side) or the Host to send (client side); empty
  // on the client side means the target's host.
  std::string Host;
  std::string RemoteAddr;            // "ip:port" of the peer, when there is one
  int64_t ContentLength = 0;         // -1: unknown length, the body is read until it ends
  std::shared_ptr<http::Body> Body;  // null: no body
  // Server side only: how a handler takes the connection over when the request asks for an
  // upgrade (platform/http/upgrade.h); null on every other request. Middleware that makes a
  // new Request for the next handler carries it over when upgrades must reach that handler.
  std::shared_ptr<ConnectionTakeover> Takeover;
};

}  // namespace vestrel::http
