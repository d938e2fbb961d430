// The session file survives kill -9 at any moment: a writer process storing cookies in a
// loop is killed 300 times, and after every kill the file decodes and holds one whole
// generation, at least as new as the last one the writer reported. A file that is cut
// off, mixes two generations or goes back to an older one fails the test.
//
// VESTREL_KILL_SEED=N repeats a run's kill moments.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <variant>

#include "apps/desktop/jar.h"
#include "tests/reliability/session_generation.h"
#include "tests/support/child.h"
#include "tests/support/scratch_dir.h"

namespace vestrel::reliability {
namespace {

using namespace vestrel::testing;
using namespace std::chrono_literals;

constexpr int kKills = 300;
// Big enough that kills often land inside a write (a writer that replaced the file in
// place fails within a few kills), small enough that 300 rounds stay quick under ASan.
constexpr size_t kPadBytes = 16 * 1024;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The generation a file holds when it holds exactly one whole generation; an explanation
// of what is wrong otherwise.
std::variant<uint64_t, std::string> generationOf(const std::string& content) {
  auto entries = desktop::decodeSessionFile(content);
  if (!entries) return "does not decode: " + entries.error().message;
  std::map<std::string, std::string> values;
  for (const auto& e : *entries) values[e.Name] = e.Value;
  if (!values.contains("gen") || values.size() != kPads + 1)
    return "holds " + std::to_string(values.size()) + " cookies, not a whole generation";
  const uint64_t gen = std::strtoull(values["gen"].c_str(), nullptr, 10);
  for (int i = 0; i < kPads; ++i) {
    if (values["pad" + std::to_string(i)] != PadValue(gen, i, kPadBytes))
      return "pad" + std::to_string(i) + " is not that of generation " + std::to_string(gen);
  }
  return gen;
}

TEST(SessionFileUnderKill, AlwaysWholeAndNeverOlder) {
  uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("VESTREL_KILL_SEED")) seed = std::strtoull(s, nullptr, 10);
  RecordProperty("seed", std::to_string(seed));
  std::printf("kill moments from seed %llu (VESTREL_KILL_SEED)\n",
              static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);

  ScratchDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::filesystem::path file = dir.Path() / "Vestrel" / "session.json";

  uint64_t last = 0;
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i + 1));
    Child writer({VESTREL_SESSION_WRITER_BIN, file.string(), std::to_string(kPadBytes)});
    ASSERT_GT(writer.Pid(), 0);
    // Most kills come after the writer has finished a round since it started, so the file
    // must have moved on; some come at any moment from its start, opening the file
    // included.
    const bool anyMoment = rng() % 4 == 0;
    uint64_t reported = last;
    if (!anyMoment) {
      auto line = writer.ReadLine(30s);
      ASSERT_TRUE(line.has_value()) << "the writer reported no round";
      ASSERT_EQ(line->rfind("stored ", 0), 0u) << *line;
      reported = std::strtoull(line->c_str() + 7, nullptr, 10);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 15000));
    const int status = writer.Kill(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;

    if (!std::filesystem::exists(file)) {
      ASSERT_EQ(last, 0u) << "the session file disappeared";
      continue;
    }
    const std::string content = readFile(file);
    auto gen = generationOf(content);
    ASSERT_TRUE(std::holds_alternative<uint64_t>(gen))
        << "the session file " << std::get<std::string>(gen) << " (" << content.size() << " bytes)";
    EXPECT_GE(std::get<uint64_t>(gen), reported) << "a finished round was lost";
    ASSERT_GE(std::get<uint64_t>(gen), last) << "the file went back to an older generation";
    last = std::get<uint64_t>(gen);
  }
  std::printf("%d kills, the file reached generation %llu\n", kKills,
              static_cast<unsigned long long>(last));
}

}  // namespace
}  // namespace vestrel::reliability
