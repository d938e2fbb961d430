#include "platform/http/loopback_identity.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "platform/base/owner.h"

namespace vestrel::http {
namespace {

constexpr long kValidBefore = 60L * 60;          // an hour back: clocks a little apart
constexpr long kValidAfter = 7L * 24 * 60 * 60;  // far past any session's length

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owner<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

Result<TlsIdentity> MakeLoopbackIdentity() {
  auto failed = [](const char* step) {
    ERR_clear_error();
    return Fail(std::string("tls: making the loopback certificate: ") + step);
  };
  Owner<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
  if (!key) return failed("the key");

  Owner<X509, X509_free> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return failed("the certificate");
  // A random serial: two launches' certificates must not look like one reissued.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return failed("the serial");
  serial[0] &= 0x7f;  // positive
  Owner<BIGNUM, BN_free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) {
    return failed("the serial");
  }
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kValidBefore) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidAfter)) {
    return failed("the validity");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return failed("the name");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return failed("the public key");
  if (!addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1") ||
      !addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExtension(cert.get(), NID_subject_key_identifier, "hash")) {
    return failed("the extensions");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return failed("signing");

  Owner<BIO, BIO_free> certOut(BIO_new(BIO_s_mem()));
  Owner<BIO, BIO_free> keyOut(BIO_new(BIO_s_mem()));
  if (!certOut || !keyOut || PEM_write_bio_X509(certOut.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return failed("writing PEM");
  }
  TlsIdentity id{bioText(certOut.get()), bioText(keyOut.get())};
  // The key's PEM lived in the BIO's memory too; it is wiped before that is freed.
  char* data = nullptr;
  long n = BIO_get_mem_data(keyOut.get(), &data);
  if (n > 0) OPENSSL_cleanse(data, static_cast<size_t>(n));
  return id;
}

}  // namespace vestrel::http
