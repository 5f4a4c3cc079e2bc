// libFuzzer target: any bytes, read as a text file is read, must give passages that keep
// the chunking rules. Build and run from the repository root:
//   clang++-14 -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -Isrc -Itests/documents \
//     fuzz/chunking/fuzz_chunks.cpp src/documents/chunking.cpp src/util/text.cpp \
//     $(pkg-config --libs icu-uc) -o build/fuzz_chunks
//   ./build/fuzz_chunks -max_len=20000 -max_total_time=60

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "chunk_invariants.hpp"
#include "documents/chunking.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvia;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const documents::ExtractedPage page{std::nullopt, text::lossy_utf8(bytes)};
  const auto passages = documents::chunks(documents::ExtractedDocument{"", "txt", {page}, false});
  if (const auto broken = testing::broken_chunk_rule(page, passages)) {
    std::fprintf(stderr, "chunking rule broken: %s\n", broken->c_str());
    std::abort();
  }
  return 0;
}
