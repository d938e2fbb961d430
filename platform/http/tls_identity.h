#pragma once

#include <string>

namespace vestrel::http {

// What a TLS server proves itself with, both in PEM: the certificate (its chain after it,
// if any) and the private key. Held in memory only; never logged.
struct TlsIdentity {
  std::string CertificatePem;
  std::string PrivateKeyPem;
};

}  // namespace vestrel::http
