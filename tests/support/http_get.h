/*
 * Fetches a URL with one blocking libcurl transfer inside an inline function. Two captureless
 * lambdas receive body bytes and header lines and write them through the user pointer into the
 * local result. The status is filled in after a successful transfer, the error text after a failed
 * one.
 */
#pragma once
// A plain HTTP GET over libcurl for black-box tests: status, headers and body.

#include <curl/curl.h>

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

// headers: extra request lines, "Name: value".
inline HttpResult HttpGet(const std::string& url, long timeoutSeconds = 10,
                          const std::vector<std::string>& headers = {}) {
  HttpResult r;
  CURL* c = curl_easy_init();
  if (!c) return r;
  curl_slist* lines = nullptr;
  for (const auto& h : headers) lines = curl_slist_append(lines, h.c_str());
  if (lines) curl_easy_setopt(c, CURLOPT_HTTPHEADER, lines);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeoutSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* ud) {
    static_cast<HttpResult*>(ud)->body.append(p, n);
    return n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t, size_t n, void* ud) {
    std::string line(p, n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      // For "Server: x\r\n" this adds the name "Server" with the value "x".
      static_cast<HttpResult*>(ud)->header.Add(line.substr(0, colon), value);
    }
    return n;
  });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    r.status = static_cast<int>(code);
  } else {
    // After a timeout status stays 0, though header and body may hold what had already arrived.
    r.error = curl_easy_strerror(rc);
  }
  curl_easy_cleanup(c);
  curl_slist_free_all(lines);
  return r;
}

}  // namespace vestrel::testing
