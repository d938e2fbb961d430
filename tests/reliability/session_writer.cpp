// Stores cookies in a loop until it is killed, for the session-file kill test. Each round
// rewrites the whole session file with one generation: a "gen" cookie holding the round's
// number and kPads cookies whose values are derived from it, so a reader can tell a whole
// generation from a mix of two or a cut-off one.
//
//   session_writer PATH PAD_BYTES
//
// It continues from the generation the file holds and prints "stored N" after its first
// round, so the test knows that at least one write has finished since it started.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/desktop/jar.h"
#include "tests/reliability/session_generation.h"

int main(int argc, char** argv) {
  using namespace vestrel;
  if (argc != 3) {
    std::fprintf(stderr, "usage: session_writer PATH PAD_BYTES\n");
    return 2;
  }
  const std::string path = argv[1];
  const size_t padBytes = std::strtoul(argv[2], nullptr, 10);
  auto jar = desktop::OpenSessionJar(path);

  uint64_t gen = 0;
  for (const http::Cookie& c : jar->For("/"))
    if (c.Name == "gen") gen = std::strtoull(c.Value.c_str(), nullptr, 10);

  for (bool first = true;; first = false) {
    ++gen;
    std::vector<http::Cookie> round;
    auto add = [&round](std::string name, std::string value) {
      http::Cookie c;
      c.Name = std::move(name);
      c.Value = std::move(value);
      c.Path = "/";
      c.MaxAge = 24 * 3600;  // persistent: only these reach the file
      round.push_back(std::move(c));
    };
    add("gen", std::to_string(gen));
    for (int i = 0; i < reliability::kPads; ++i)
      add("pad" + std::to_string(i), reliability::PadValue(gen, i, padBytes));
    jar->Store(round);
    if (first) {
      std::printf("stored %llu\n", static_cast<unsigned long long>(gen));
      std::fflush(stdout);
    }
  }
}
