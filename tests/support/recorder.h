#pragma once
// A response writer that remembers everything a handler did, for tests.

#include <mutex>
#include <string>
#include <vector>

#include "platform/http/response_writer.h"

namespace vestrel::testing {

class Recorder : public http::ResponseWriter {
 public:
  explicit Recorder(bool flushable = true) : flushable_(flushable) {}

  http::HeaderMap& Header() override { return header; }
  void WriteHeader(int s) override {
    if (wroteHeader) return;
    wroteHeader = true;
    status = s;
    sentHeader = header;
    events.push_back("status");
  }
  Result<size_t> Write(std::string_view chunk) override {
    if (!wroteHeader) WriteHeader(200);
    body.append(chunk);
    writes.emplace_back(chunk);
    events.push_back("write");
    return chunk.size();
  }
  bool CanFlush() const override { return flushable_; }
  Result<void> Flush() override {
    ++flushes;
    events.push_back("flush");
    return {};
  }
  void Abort() override {
    aborted = true;
    events.push_back("abort");
  }

  int status = 0;
  bool wroteHeader = false;
  bool aborted = false;
  int flushes = 0;
  http::HeaderMap header;      // live map the handler fills
  http::HeaderMap sentHeader;  // snapshot taken when the status was written
  std::string body;
  std::vector<std::string> writes;
  std::vector<std::string> events;

 private:
  bool flushable_;
};

}  // namespace vestrel::testing
