#include "cmd/entry.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

namespace kestrane::cmd {

int run(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "-version") {
    fmt::print("kestrane {} (commit {}, built {})\n", KESTRANE_VERSION, KESTRANE_COMMIT,
               KESTRANE_BUILT);
    return 0;
  }
  fmt::print(stderr, "usage: kestrane <verb> [flags]\n");
  return 2;
}

}  // namespace kestrane::cmd
