/*
 * Checks what the shell finds out about confining page processes: whether confinement works here,
 * and which extra paths a sandbox is given. The first is tried with small shell scripts in
 * bubblewrap's place that succeed, fail or hang, the second with a made-up environment and real
 * files in a scratch folder.
 */
#include "platform/shell/sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "tests/support/files.h"
#include "tests/support/scratch_dir.h"

namespace vestrel::shell {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;

// A stand-in for bubblewrap: a script that does what body says.
std::string script(const ScratchDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir / name;
  // The shebang line and the mode 0755 set below are both needed for the file to run as a program.
  EXPECT_TRUE(testing::WriteFile(path, "#!/bin/sh\n" + body + "\n"));
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(Sandbox, ProbeSaysWhyPageProcessesCannotBeConfined) {
  ScratchDir dir("sandbox");
  // A bus filter that can be run, so that the cases differ in bubblewrap alone, except the last,
  // which takes the filter away.
  const std::string proxy = script(dir, "proxy", "exit 0");
  struct Case {
    const char* why;
    std::string bwrap;
    std::string dbusProxy;
    std::string want;  // empty: confinement works
  } cases[] = {
      {"namespaces made", script(dir, "works", "exit 0"), proxy, ""},
      {"user namespaces forbidden",
       script(dir, "forbidden",
              "echo 'bwrap: No permissions to creating new namespace' >&2\n"
              "echo 'second line' >&2\nexit 1"),
       proxy, "bwrap: No permissions to creating new namespace"},
      {"silent failure", script(dir, "silent", "exit 3"), proxy, "bubblewrap ended with status 3"},
      {"no bubblewrap", dir / "missing", proxy,
       dir / "missing" + " cannot be run: No such file or directory"},
      {"no bus filter", script(dir, "works2", "exit 0"), dir / "no-proxy",
       dir / "no-proxy" + " cannot be run: No such file or directory"},
  };
  for (const auto& c : cases) {
    // A failure is told by the first line the program wrote to stderr, and by its exit status when
    // it wrote nothing.
    auto probe = ProbeSandbox({.Bubblewrap = c.bwrap, .DBusProxy = c.dbusProxy});
    EXPECT_EQ(probe ? "" : probe.error().Message(), c.want) << c.why;
  }
  // With exec, sleep replaces the shell, so a single process hangs, far longer than the 200 ms
  // allowed.
  auto hung = ProbeSandbox(
      {.Bubblewrap = script(dir, "hangs", "exec sleep 30"), .DBusProxy = proxy}, 200ms);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().Message(), "bubblewrap did not finish within 200 ms");
}

TEST(Sandbox, OnlyThePipeWireSocketIsAddedAndOnlyWhereItIs) {
  ScratchDir dir("sandbox-paths");
  std::filesystem::create_directories(dir / "run");
  ASSERT_TRUE(testing::WriteFile(dir / "run/pipewire-0", ""));
  ASSERT_TRUE(testing::WriteFile(dir / "run/custom", ""));
  auto paths = [](std::map<std::string, std::string> env) {
    std::vector<std::string> out;
    for (const auto& p : SandboxPaths([&](const char* name) -> const char* {
           auto it = env.find(name);
           // The pointer leads into env, which lives until the outer lambda returns; a variable
           // that is not set gives null, as with getenv.
           return it == env.end() ? nullptr : it->second.c_str();
         })) {
      out.push_back(p.Path + (p.ReadOnly ? " ro" : " rw"));
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(paths({{"XDG_RUNTIME_DIR", dir / "run"}}), V{dir / "run/pipewire-0" + " rw"});
  EXPECT_EQ(paths({{"XDG_RUNTIME_DIR", "/nowhere"}, {"PIPEWIRE_RUNTIME_DIR", dir / "run"}}),
            V{dir / "run/pipewire-0" + " rw"});
  EXPECT_EQ(paths({{"XDG_RUNTIME_DIR", dir / "run"}, {"PIPEWIRE_REMOTE", "custom"}}),
            V{dir / "run/custom" + " rw"});
  EXPECT_EQ(paths({{"PIPEWIRE_REMOTE", dir / "run/custom"}}), V{dir / "run/custom" + " rw"});
  // The remote may be a plain name in the runtime folder or an absolute path. This one would lead
  // to an existing file, but a relative path with folders in it adds nothing.
  EXPECT_EQ(paths({{"XDG_RUNTIME_DIR", dir / "run"}, {"PIPEWIRE_REMOTE", "../run/custom"}}), V{});
  EXPECT_EQ(paths({{"XDG_RUNTIME_DIR", dir / "empty"}}), V{});  // no PipeWire running
  EXPECT_EQ(paths({}), V{});
}

}  // namespace
}  // namespace vestrel::shell
