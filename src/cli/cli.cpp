#include "cli/cli.hpp"

#include <cstdio>

namespace corvia::cli {

int run(int, char**) {
  std::puts("corvia-wiki-ai 0.1.0-beta.1");
  return 0;
}

}  // namespace corvia::cli
