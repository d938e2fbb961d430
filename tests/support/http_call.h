#pragma once
// One HTTP request over libcurl for black-box tests, redirects not followed and no proxy:
// status, fields and body of the answer.

#include <string>
#include <vector>

#include "platform/http/header_map.h"

namespace vestrel::testing {

struct HttpResult {
  int status = 0;  // 0: no answer
  http::HeaderMap header;
  std::string body;
  std::string error;
};

// headers: extra request lines, "Name: value". A POST sends body (empty or not); other
// methods send it when it is not empty.
HttpResult HttpCall(const std::string& method, const std::string& url, const std::string& body = "",
                    const std::vector<std::string>& headers = {}, long timeoutSeconds = 10);

inline HttpResult HttpGet(const std::string& url, long timeoutSeconds = 10,
                          const std::vector<std::string>& headers = {}) {
  return HttpCall("GET", url, "", headers, timeoutSeconds);
}

}  // namespace vestrel::testing
