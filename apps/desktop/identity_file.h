#pragma once
// The origin's certificate and key from a file a whole-app test hands the test build, so
// that the window trusts the other sites the test serves with that same identity. The
// shipped build reads no such file (main.cpp).

#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/tls_identity.h"

namespace vestrel::desktop {

// pem split into its certificate blocks (in their order: the certificate, then its chain)
// and its one private key block; an error when either is missing or there is a second key.
// Whether they are valid, and belong together, the TLS server finds out as it loads them.
Result<http::TlsIdentity> splitIdentityPem(std::string_view pem);

// The identity in the file at path: a regular file (its last part no symbolic link) that
// only its owner may read or write, as a key's file must be, of a few kilobytes at most.
Result<http::TlsIdentity> readIdentityFile(const std::string& path);

}  // namespace vestrel::desktop
