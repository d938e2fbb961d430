#pragma once
// One certificate and key for every https server of a test process: the window's origin
// and the other sites a test serves beside it. The web view trusts the origin's
// certificate for 127.0.0.1 on any port, so the other sites on 127.0.0.1 are trusted as
// well when they serve the same identity, as a browser trusts a real site; a page of https
// cannot frame or fetch a site of plain http at all.

#include <stdexcept>

#include <curl/curl.h>

#include "platform/http/loopback_identity.h"
#include "platform/http/server.h"

namespace vestrel::testing {

inline const http::TlsIdentity& SharedTlsIdentity() {
  static const http::TlsIdentity identity = [] {
    auto made = http::MakeLoopbackIdentity();
    if (!made) throw std::runtime_error("no loopback identity: " + made.error().Message());
    return std::move(*made);
  }();
  return identity;
}

// Server options for another site of the test, on https with the shared identity.
inline http::ServerOptions HttpsSiteOptions(http::ServerOptions opts = {}) {
  opts.Tls = SharedTlsIdentity();
  return opts;
}

// Makes curl trust the shared identity's certificate, and only it.
inline void TrustSharedIdentity(CURL* curl) {
  static const std::string pem = SharedTlsIdentity().CertificatePem;
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
}

}  // namespace vestrel::testing
