#pragma once
// Runs the current test again, in a child process of the test binary, inside network and
// mount namespaces of its own (through private-net.sh beside this file): only a loopback
// interface, a resolver where nothing answers and an /etc/hosts that names only what the
// test asks for. Name lookups and connections made there cannot leave the machine.
//
//   TEST(Suite, Name) {
//     if (!vt::InPrivateNet()) return vt::RerunInPrivateNet({.Hosts = {"a.test"}});
//     ... the test itself, run inside ...
//   }
//
// The child's output goes where the test's goes; a failure inside fails the test outside.

#include <filesystem>
#include <string>
#include <vector>

namespace vestrel::testing {

struct PrivateNetSetup {
  // Names that lead to 127.0.0.1 (localhost always does).
  std::vector<std::string> Hosts;
};

inline constexpr const char* kPrivateNetEnv = "VESTREL_IN_PRIVATE_NET";

bool InPrivateNet();

// Inside the namespace: lays a file over a system one, for the rest of the child's life.
// Returns false (and fails the test) when it cannot.
bool BindOver(const std::filesystem::path& file, const std::string& target);

void RerunInPrivateNet(const PrivateNetSetup& setup = {});

}  // namespace vestrel::testing
