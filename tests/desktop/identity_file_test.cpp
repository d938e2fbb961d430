#include "apps/desktop/identity_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/http/loopback_identity.h"
#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

namespace vestrel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using testing::WriteFile;

std::string block(const std::string& label, const std::string& body) {
  return "-----BEGIN " + label + "-----\n" + body + "\n-----END " + label + "-----\n";
}

const std::string kCert = block("CERTIFICATE", "Y2VydA==");
const std::string kChain = block("CERTIFICATE", "Y2hhaW4=");
const std::string kKey = block("PRIVATE KEY", "a2V5");

TEST(SplitIdentityPem, TakesTheCertificatesInTheirOrderAndTheOneKey) {
  struct Case {
    const char* what;
    std::string pem;
    std::string certificate, key;
  };
  const std::string ecKey = block("EC PRIVATE KEY", "ZWM=");
  const std::vector<Case> cases = {
      {"certificate, key", kCert + kKey, kCert, kKey},
      {"key first", kKey + kCert, kCert, kKey},
      {"a chain around the key", kCert + kKey + kChain, kCert + kChain, kKey},
      {"an EC key", kCert + ecKey, kCert, ecKey},
      {"text between blocks, no last newline",
       "made for a test\n" + kCert + "\n\n" + kKey.substr(0, kKey.size() - 1), kCert,
       kKey.substr(0, kKey.size() - 1)},
      {"other blocks left out", kCert + block("X509 CRL", "Y3Js") + kKey, kCert, kKey},
  };
  for (const auto& c : cases) {
    auto id = splitIdentityPem(c.pem);
    ASSERT_TRUE(id) << c.what << ": " << id.error().Message();
    EXPECT_EQ(id->CertificatePem, c.certificate) << c.what;
    EXPECT_EQ(id->PrivateKeyPem, c.key) << c.what;
  }
}

TEST(SplitIdentityPem, RefusesAFileWithoutBothOrWithTwoKeys) {
  struct Case {
    const char* what;
    std::string pem;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing", "", "no certificate"},
      {"a key alone", kKey, "no certificate"},
      {"a certificate alone", kCert, "no private key"},
      {"two keys", kCert + kKey + kKey, "more than one private key"},
      {"a block cut short", kCert + "-----BEGIN PRIVATE KEY-----\na2V5\n",
       "a PEM block without its end"},
  };
  for (const auto& c : cases) {
    auto id = splitIdentityPem(c.pem);
    ASSERT_FALSE(id) << c.what;
    EXPECT_EQ(id.error().Message(), c.error) << c.what;
  }
}

class IdentityFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    auto made = http::MakeLoopbackIdentity();
    ASSERT_TRUE(made) << made.error().Message();
    identity = *made;
  }
  std::string Write(const std::string& name, fs::perms mode) {
    const std::string path = dir / name;
    EXPECT_TRUE(WriteFile(path, identity.CertificatePem + identity.PrivateKeyPem));
    fs::permissions(path, mode);
    return path;
  }

  ScratchDir dir{"identity"};
  http::TlsIdentity identity;
};

TEST_F(IdentityFile, ReadsWhatATestWroteForItsOwnerAlone) {
  auto id = readIdentityFile(Write("id.pem", fs::perms::owner_read | fs::perms::owner_write));
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->CertificatePem, identity.CertificatePem);
  EXPECT_EQ(id->PrivateKeyPem, identity.PrivateKeyPem);
  EXPECT_TRUE(readIdentityFile(Write("ro.pem", fs::perms::owner_read)));
}

TEST_F(IdentityFile, RefusesAFileOthersMayReadOrChange) {
  for (fs::perms open : {fs::perms::group_read, fs::perms::others_read, fs::perms::group_write,
                         fs::perms::others_write}) {
    const std::string path =
        Write("open.pem", fs::perms::owner_read | fs::perms::owner_write | open);
    auto id = readIdentityFile(path);
    ASSERT_FALSE(id) << static_cast<int>(open);
    EXPECT_NE(id.error().Message().find("others may read or change it"), std::string::npos)
        << id.error().Message();
  }
}

TEST_F(IdentityFile, RefusesWhatIsNoFileOfItsOwnOrTooLarge) {
  const std::string real = Write("id.pem", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(real, dir / "link.pem");
  fs::create_directory(dir / "folder");
  fs::permissions(dir / "folder", fs::perms::owner_all);
  ASSERT_TRUE(WriteFile(dir / "big.pem", std::string(100 * 1024, 'x')));
  fs::permissions(dir / "big.pem", fs::perms::owner_read | fs::perms::owner_write);
  for (const char* name : {"link.pem", "folder", "big.pem", "missing.pem"})
    EXPECT_FALSE(readIdentityFile(dir / name)) << name;
}

}  // namespace
}  // namespace vestrel::desktop
