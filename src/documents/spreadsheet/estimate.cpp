#include "documents/spreadsheet/estimate.hpp"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-utils.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "documents/spreadsheet/formats.hpp"

namespace corvia::spreadsheet {
namespace {

bool ends_with_ascii_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = text[text.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// The parts a reader goes through: the XML (xlsx, ods) and binary record (xlsb) parts. Pictures,
// embedded files, thumbnails and printer settings are never opened.
bool read_by_a_reader(std::string_view name) {
  for (const std::string_view skipped : {"media/", "embeddings/", "Pictures/", "Thumbnails/", "printerSettings/"}) {
    if (name.find(skipped) != std::string_view::npos) return false;
  }
  return ends_with_ascii_case(name, ".xml") || ends_with_ascii_case(name, ".bin") || ends_with_ascii_case(name, ".rels");
}

std::uint64_t ceiling(const Limits& limits) {
  return limits.text_bytes + limits.shared_string_bytes + 4 * limits.shared_strings;
}

std::optional<std::uint64_t> zip_estimate(const std::filesystem::path& path, const Limits& limits) {
  int error = 0;
  // Only the central directory is read: zip_open finds it from the end of the file.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(path.c_str(), ZIP_RDONLY, &error), &zip_discard);
  if (!archive) return std::nullopt;
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < entries && total < ceiling(limits); ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0 || !stat.name) continue;
    if (!read_by_a_reader(stat.name)) continue;
    std::uint64_t size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
    // The reader refuses an entry past these as soon as it passes them: that is all it holds.
    size = std::min(size, limits.entry_bytes);
    if (stat.valid & ZIP_STAT_COMP_SIZE) {
      const double by_ratio = static_cast<double>(stat.comp_size) / limits.min_inflate_ratio;
      size = std::min<std::uint64_t>(size, std::max<double>(by_ratio, static_cast<double>(limits.inflate_ratio_grace_bytes)));
    }
    total += size;
  }
  return std::min(total, ceiling(limits));
}

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};

std::optional<std::uint64_t> ole_estimate(const std::filesystem::path& path, const Limits& limits) {
  {
    // Only an OLE2 file goes to libgsf, which would warn on standard error about anything else.
    static constexpr char signature[8] = {'\xD0', '\xCF', '\x11', '\xE0', '\xA1', '\xB1', '\x1A', '\xE1'};
    char head[8] = {};
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file || std::fread(head, 1, 8, file.get()) != 8 || std::memcmp(head, signature, 8) != 0) return std::nullopt;
  }
  init_gsf();
  GError* error = nullptr;
  // Reads the header and the directory; the streams stay on disk.
  std::unique_ptr<GsfInput, GObjectUnref> input(gsf_input_stdio_new(path.c_str(), &error));
  if (error) g_error_free(error);
  if (!input) return std::nullopt;
  error = nullptr;
  std::unique_ptr<GsfInfile, GObjectUnref> container(gsf_infile_msole_new(input.get(), &error));
  if (error) g_error_free(error);
  if (!container) return std::nullopt;
  std::uint64_t total = 0;
  const int children = gsf_infile_num_children(container.get());
  for (int i = 0; i < children; ++i) {
    const char* name = gsf_infile_name_by_index(container.get(), i);
    if (!name) continue;
    // "Workbook" (BIFF8) or "Book" (BIFF5/7), in any case, as the xls reader looks for them.
    const std::string_view n(name);
    if (!(n.size() == 8 && ends_with_ascii_case(n, "workbook")) && !(n.size() == 4 && ends_with_ascii_case(n, "book"))) continue;
    std::unique_ptr<GsfInput, GObjectUnref> stream(gsf_infile_child_by_index(container.get(), i));
    if (stream) total += static_cast<std::uint64_t>(std::max<gsf_off_t>(gsf_input_size(stream.get()), 0));
  }
  return std::min(total, ceiling(limits));
}

}  // namespace

std::optional<std::uint64_t> workbook_memory_estimate(const std::filesystem::path& path, const Limits& limits) noexcept {
  try {
    if (auto zip = zip_estimate(path, limits)) return zip;
    return ole_estimate(path, limits);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace corvia::spreadsheet
