#pragma once
// What the workbook fuzz targets (xls, xlsx, xlsb, ods) share, and what tests_spreadsheet
// replays: the input format, the containers built from it, and the properties checked.
//
// An input is one byte of mode, then the rest:
//  - mode even: the rest is a whole file, read as it is;
//  - mode odd, first bytes an OLE2 signature: the rest after the signature is the "Workbook"
//    stream of an OLE2 file built around it;
//  - mode odd otherwise: the rest is parts separated by "\n@@\n", each "name\n" then its bytes,
//    stored uncompressed in a zip built around them.
// The built containers let the fuzzer change the XML and the records themselves, which a
// compressed, checksummed zip would otherwise keep it from reaching.

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-utils.h>
#include <zip.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/spreadsheet/pages.hpp"
#include "../zip_parts.hpp"

namespace corvia::fuzz {

inline constexpr std::string_view ole_signature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
// Well below the fuzzer's memory limit, and still far more than any input of its size holds.
inline constexpr std::size_t fuzz_text_limit = std::size_t{64} << 20;


inline std::string ole_of_stream(std::string_view stream) {
  gsf_init();
  GsfOutput* memory = gsf_output_memory_new();
  GsfOutfile* ole = gsf_outfile_msole_new(memory);
  std::string out;
  if (ole) {
    GsfOutput* child = gsf_outfile_new_child(ole, "Workbook", FALSE);
    if (child) {
      gsf_output_write(child, stream.size(), reinterpret_cast<const guint8*>(stream.data()));
      gsf_output_close(child);
      g_object_unref(child);
    }
    gsf_output_close(GSF_OUTPUT(ole));
    g_object_unref(ole);
    const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory));
    if (bytes) out.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(gsf_output_size(memory)));
  }
  g_object_unref(memory);  // closed with the OLE2 file
  return out;
}

// The workbook bytes an input stands for.
inline std::string workbook_of_input(std::string_view input) {
  if (input.empty()) return {};
  const bool built = static_cast<unsigned char>(input[0]) & 1;
  const std::string_view rest = input.substr(1);
  if (!built) return std::string(rest);
  if (rest.starts_with(ole_signature)) return ole_of_stream(rest.substr(ole_signature.size()));
  return zip_of_parts(rest);
}

inline bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// Reads the workbook an input stands for; a description of the broken property, if any.
// Whatever the bytes, reading ends (sanitizers and the fuzzer's limits watch crashes, hangs and
// memory) with pages or a message; pages begin with their heading and hold valid UTF-8.
inline std::optional<std::string> check_workbook_invariants(std::string_view input) {
  const std::string bytes = workbook_of_input(input);
  const auto pages = spreadsheet::workbook_pages(bytes, {}, fuzz_text_limit);
  if (!pages) {
    if (pages.error().kind != spreadsheet::ReadError::Kind::Damaged &&
        pages.error().kind != spreadsheet::ReadError::Kind::OverLimit) {
      return "a failure that is neither Damaged nor OverLimit";
    }
    if (pages.error().message.empty()) return std::string("a failure without a message");
    if (!valid_utf8(pages.error().message)) return "a message that is not UTF-8: " + pages.error().message;
    return std::nullopt;
  }
  for (const auto& page : *pages) {
    if (!page.starts_with("# Foglio: ")) return "a page without its heading: " + page.substr(0, 80);
    if (!valid_utf8(page)) return "a page that is not UTF-8: " + page.substr(0, 80);
    if (page.ends_with('\n')) return "a page that ends with a line feed";
  }
  return std::nullopt;
}

}  // namespace corvia::fuzz
