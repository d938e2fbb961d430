#pragma once
// What a handler answers through. The first Write or WriteHeader sends status and
// headers; header changes after that are not seen by the peer.

#include <string_view>

#include "platform/base/result.h"
#include "platform/http/header_map.h"

namespace vestrel::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual HeaderMap& Header() = 0;
  // Records the status; only the first call counts. A Write without it means 200.
  virtual void WriteHeader(int status) = 0;
  virtual Result<size_t> Write(std::string_view chunk) = 0;
  // Writers that can push buffered bytes to the peer before the handler returns say so.
  virtual bool CanFlush() const { return false; }
  virtual Result<void> Flush() { return {}; }
  // Ends the answer as broken: the peer must not take what it got for a whole answer
  // (a stream from upstream broke off). The handler writes nothing after it.
  virtual void Abort() {}
};

}  // namespace vestrel::http
