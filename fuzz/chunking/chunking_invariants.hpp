#pragma once
// Any bytes, read as a text file is read, must give passages that keep the chunking rules.
// Shared by the libFuzzer target and by the test that replays its corpus; the rules
// themselves are the ones the randomized chunking test checks.

#include <optional>
#include <string>
#include <string_view>

#include "../../tests/documents/chunk_invariants.hpp"
#include "documents/chunking.hpp"
#include "util/text.hpp"

namespace corvia::fuzz {

inline std::optional<std::string> check_chunking_invariants(std::string_view bytes) {
  const documents::ExtractedPage page{std::nullopt, text::lossy_utf8(bytes)};
  const auto passages = documents::chunks(documents::ExtractedDocument{"", "txt", {page}, false});
  return corvia::testing::broken_chunk_rule(page, passages);
}

}  // namespace corvia::fuzz
