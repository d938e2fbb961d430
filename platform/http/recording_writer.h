#pragma once
// The common part of the writers that stand between a handler and where its answer goes
// (another writer, or a platform's own answer object): they collect the head the handler
// sets and take it as final once, on the first WriteHeader with a final status or on the
// first body bytes. What a writer does with a final head is its own (OnCommit).

#include "platform/http/header_map.h"
#include "platform/http/response_writer.h"

namespace vestrel::http {

class RecordingWriter : public ResponseWriter {
 public:
  HeaderMap& Header() override { return header_; }
  // Only the first final status counts; interim (1xx) answers are dropped, as they carry
  // nothing for whoever reads the answer.
  void WriteHeader(int status) final {
    if (TakeStatus(status)) OnCommit(status);
  }

  bool Committed() const { return committed_; }
  // The status taken; 200 until one is, as a Write without WriteHeader means 200.
  int StatusCode() const { return status_; }

 protected:
  // Called once, when the head turns final; Header() holds what the handler set.
  virtual void OnCommit(int status) = 0;

  // Body bytes without a status before them start a 200 answer.
  void CommitDefault() {
    if (!committed_) WriteHeader(200);
  }
  // Takes status as final without OnCommit, for writers that commit some other way
  // (finishing an empty answer, breaking off). False, and no change, when a head was
  // taken already or status is an interim one.
  bool TakeStatus(int status) {
    if (committed_ || status < 200) return false;
    committed_ = true;
    status_ = status;
    return true;
  }
  // Forgets the head taken, so another answer can start in its place.
  void ResetHead() {
    header_.Clear();
    committed_ = false;
    status_ = 200;
  }
  // Hands the head as recorded on to next.
  void SendHead(ResponseWriter& next) {
    next.Header().AddAll(header_);
    next.WriteHeader(status_);
  }

  HeaderMap header_;

 private:
  bool committed_ = false;
  int status_ = 200;
};

}  // namespace vestrel::http
