#pragma once
// The parts form the zip-based fuzz targets share (workbooks, office documents): parts
// separated by "\n@@\n", each "name\n" then its bytes, stored uncompressed in a zip built
// around them, so that the fuzzer reaches the XML itself instead of a compressed, checksummed
// stream.

#include <zip.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvia::fuzz {

inline constexpr std::string_view part_separator = "\n@@\n";

inline std::string zip_of_parts(std::string_view rest) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = target ? zip_open_from_source(target, ZIP_TRUNCATE, &error) : nullptr;
  zip_error_fini(&error);
  if (!archive) {
    if (target) zip_source_free(target);
    return {};
  }
  zip_source_keep(target);
  std::vector<std::string> contents;  // libzip reads the data when the archive is closed
  contents.reserve(64);
  while (!rest.empty() && contents.size() < 64) {
    const auto end = rest.find(part_separator);
    std::string_view part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + part_separator.size());
    const auto newline = part.find('\n');
    if (newline == std::string_view::npos || newline == 0) continue;
    const std::string name(part.substr(0, newline));
    contents.emplace_back(part.substr(newline + 1));
    zip_source_t* data = zip_source_buffer(archive, contents.back().data(), contents.back().size(), 0);
    if (!data) continue;
    const zip_int64_t index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(data);
      continue;
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  std::string out;
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    zip_source_free(target);
    return out;
  }
  zip_stat_t stat;
  if (zip_source_stat(target, &stat) == 0 && zip_source_open(target) == 0) {
    out.resize(stat.size);
    const zip_int64_t got = zip_source_read(target, out.data(), out.size());
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    zip_source_close(target);
  }
  zip_source_free(target);
  return out;
}

}  // namespace corvia::fuzz
