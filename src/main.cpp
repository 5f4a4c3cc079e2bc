#include "cli/cli.hpp"
#include "system/allocator.hpp"

int main(int argc, char** argv) {
  corvia::system::tune_allocator();
  return corvia::cli::run(argc, argv);
}
