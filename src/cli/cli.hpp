#pragma once

namespace corvia::cli {

// Entry of the command line; returns the process exit status.
int run(int argc, char** argv);

}  // namespace corvia::cli
