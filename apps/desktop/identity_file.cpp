#include "apps/desktop/identity_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>

#include "platform/base/fd.h"
#include "platform/base/file.h"

namespace vestrel::desktop {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kCertificateLabel = "CERTIFICATE-----";
// "PRIVATE KEY", "EC PRIVATE KEY", "RSA PRIVATE KEY": the forms OpenSSL writes.
constexpr std::string_view kKeyLabelEnd = "PRIVATE KEY-----";
// A chain of a few certificates and a key fit in far less.
constexpr uint64_t kMaxBytes = 64 * 1024;

// The block of PEM starting at begin (its "-----BEGIN " line) up to and including its
// "-----END ...-----" line, or npos when it has no end.
size_t blockEnd(std::string_view pem, size_t begin) {
  size_t end = pem.find("-----END ", begin);
  if (end == std::string_view::npos) return end;
  size_t close = pem.find("-----", end + 9);
  if (close == std::string_view::npos) return close;
  size_t eol = pem.find('\n', close);
  return eol == std::string_view::npos ? pem.size() : eol + 1;
}

}  // namespace

Result<http::TlsIdentity> splitIdentityPem(std::string_view pem) {
  http::TlsIdentity id;
  for (size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    const size_t end = blockEnd(pem, at);
    if (end == std::string_view::npos) return Fail("a PEM block without its end");
    std::string_view block = pem.substr(at, end - at);
    std::string_view label = block.substr(kBegin.size(), block.find('\n') - kBegin.size());
    while (!label.empty() && (label.back() == '\r' || label.back() == ' ')) label.remove_suffix(1);
    if (label == kCertificateLabel) {
      id.CertificatePem.append(block);
    } else if (label.ends_with(kKeyLabelEnd)) {
      if (!id.PrivateKeyPem.empty()) return Fail("more than one private key");
      id.PrivateKeyPem.assign(block);
    }
    at = end;
  }
  if (id.CertificatePem.empty()) return Fail("no certificate");
  if (id.PrivateKeyPem.empty()) return Fail("no private key");
  return id;
}

Result<http::TlsIdentity> readIdentityFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) return Fail(systemError("open", path, lastError()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(systemError("stat", path, lastError()));
  if (!S_ISREG(st.st_mode)) return Fail(path + ": not a regular file");
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return Fail(path + ": others may read or change it; a key's file is its owner's alone");
  auto text = readUpTo(fd.get(), path, kMaxBytes, static_cast<uint64_t>(st.st_size));
  if (!text) return Fail(text.error());
  auto id = splitIdentityPem(*text);
  if (!id) return Fail(Wrap(path, id.error()));
  return id;
}

}  // namespace vestrel::desktop
