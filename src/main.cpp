#include "cli/cli.hpp"

int main(int argc, char** argv) { return corvia::cli::run(argc, argv); }
