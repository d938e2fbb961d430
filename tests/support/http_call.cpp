/*
 * Runs one blocking libcurl transfer on a fresh handle and gathers the answer in an HttpResult.
 * HttpCall passes its local result to both callbacks, which fill body and header while
 * curl_easy_perform runs. Status or error text is set once the transfer has ended.
 */
#include "tests/support/http_call.h"

#include <curl/curl.h>

namespace vestrel::testing {
namespace {

// libcurl fixes the size argument at 1, so n counts the bytes; returning anything else would abort
// the transfer.
size_t onBody(char* p, size_t, size_t n, void* ud) {
  static_cast<HttpResult*>(ud)->body.append(p, n);
  return n;
}

size_t onHeader(char* p, size_t, size_t n, void* ud) {
  std::string line(p, n);
  size_t colon = line.find(':');
  // Lines without a colon, such as "HTTP/1.1 200 OK" and the closing blank one, are skipped.
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<HttpResult*>(ud)->header.Add(line.substr(0, colon), value);
  }
  return n;
}

}  // namespace

HttpResult HttpCall(const std::string& method, const std::string& url, const std::string& body,
                    const std::vector<std::string>& headers, long timeoutSeconds) {
  HttpResult r;
  CURL* c = curl_easy_init();
  if (!c) return r;
  curl_slist* lines = nullptr;
  for (const auto& h : headers) lines = curl_slist_append(lines, h.c_str());
  if (lines) curl_easy_setopt(c, CURLOPT_HTTPHEADER, lines);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    // libcurl keeps this pointer instead of copying, so body must outlive the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeoutSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An empty string overrides proxy settings from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    r.status = static_cast<int>(code);
  } else {
    r.error = curl_easy_strerror(rc);
  }
  curl_easy_cleanup(c);
  curl_slist_free_all(lines);
  return r;
}

}  // namespace vestrel::testing
