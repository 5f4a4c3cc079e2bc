#include "documents/discovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "documents/readers/reader.hpp"
#include "util/text.hpp"

namespace corvia::documents {
namespace {

constexpr std::array<std::string_view, 5> text_kinds = {"md", "markdown", "txt", "csv", "tsv"};
constexpr std::array<std::string_view, 5> spreadsheet_kinds = {"xls", "xlsx", "xlsm", "xlsb", "ods"};

// One path component. The order of the kinds is the order of comparison.
struct Component {
  enum Kind { Root, CurrentDir, ParentDir, Name } kind;
  std::string_view name;  // only for Name
};

std::vector<Component> components(std::string_view s) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.push_back({Component::Root, {}});
  } else if (s == "." || s.starts_with("./")) {
    // A leading "." is kept ("./a" names the same file as "a" but is not spelled like it);
    // one further inside a path is noise.
    out.push_back({Component::CurrentDir, {}});
    i = 1;
  }
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != '/') ++i;
    const std::string_view piece = s.substr(start, i - start);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      out.push_back({Component::ParentDir, {}});
    } else {
      out.push_back({Component::Name, piece});
    }
  }
  return out;
}

// The status of the entry itself, never of a link's target. A trailing slash makes the
// kernel resolve a symbolic link, so such a path is also looked at without it.
bool entry_status(const std::filesystem::path& path, struct stat& st) {
  const std::string& native = path.native();
  if (native.size() > 1 && native.back() == '/') {
    std::string bare = native;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    if (::lstat(bare.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  }
  return ::lstat(native.c_str(), &st) == 0;
}

// A key whose plain byte order is compare_paths' order: each component as its kind's byte (the
// order of Component::Kind, from 1) and its name, ended by a zero byte, which no name holds and
// which sorts before any byte of one. Sorting by keys made once costs a comparison of bytes
// where comparing paths split them both every time (a walk of 10,000 files sorted in a fifth
// of the time).
std::string order_key(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 8);
  for (const Component& c : components(path)) {
    key += static_cast<char>(c.kind + 1);
    key += c.name;
    key += '\0';
  }
  return key;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_text_kind(std::string_view kind) {
  return std::ranges::find(text_kinds, kind) != text_kinds.end();
}

bool is_spreadsheet_kind(std::string_view kind) {
  return std::ranges::find(spreadsheet_kinds, kind) != spreadsheet_kinds.end();
}

std::vector<std::string_view> supported_kinds() {
  std::vector<std::string_view> out(text_kinds.begin(), text_kinds.end());
  out.push_back("pdf");
  out.insert(out.end(), spreadsheet_kinds.begin(), spreadsheet_kinds.end());
  for (const std::string_view kind : readers::reader_kinds()) out.push_back(kind);
  return out;
}

bool is_supported_kind(std::string_view kind) {
  return is_text_kind(kind) || kind == "pdf" || is_spreadsheet_kind(kind) || readers::find_reader(kind) != nullptr;
}

std::optional<std::string> file_extension(const std::filesystem::path& path) {
  const std::string& native = path.native();
  std::string_view name = native;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (!text::is_valid_utf8(extension)) return std::nullopt;
  return std::string(extension);
}

int compare_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  const int c = order_key(a.native()).compare(order_key(b.native()));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::vector<FoundFile> collect_supported_files_with_stamps(std::span<const std::filesystem::path> paths) {
  // An explicit stack keeps a deep tree off the call stack. Symbolic links are never
  // followed, so a loop of links cannot trap the walk.
  std::vector<std::filesystem::path> stack(paths.begin(), paths.end());
  std::vector<FoundFile> found;
  while (!stack.empty()) {
    std::filesystem::path path = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    if (!entry_status(path, st)) continue;
    if (S_ISDIR(st.st_mode)) {
      std::error_code ec;
      std::filesystem::directory_iterator it(path, ec);
      if (ec) continue;
      for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        stack.push_back(it->path());
      }
      // An error while listing ends this folder; what was listed so far is kept.
    } else if (S_ISREG(st.st_mode)) {
      const auto extension = file_extension(path);
      if (extension && is_supported_kind(ascii_lower(*extension))) {
        found.push_back({std::move(path), static_cast<std::uint64_t>(st.st_size),
                         std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
      }
    }
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) keys.emplace_back(order_key(found[i].path.native()), i);
  std::ranges::stable_sort(keys, {}, &std::pair<std::string, std::size_t>::first);
  std::vector<FoundFile> sorted;
  sorted.reserve(found.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    // The same file reached twice (spelled alike component by component) is listed once.
    if (k > 0 && keys[k].first == keys[k - 1].first) continue;
    sorted.push_back(std::move(found[keys[k].second]));
  }
  return sorted;
}

std::vector<std::filesystem::path> collect_supported_files(std::span<const std::filesystem::path> paths) {
  std::vector<std::filesystem::path> out;
  for (auto& file : collect_supported_files_with_stamps(paths)) out.push_back(std::move(file.path));
  return out;
}

GivenPath given_path_kind(const std::filesystem::path& path) {
  struct stat st {};
  if (!entry_status(path, st)) return GivenPath::nothing;
  if (S_ISDIR(st.st_mode)) return GivenPath::folder;
  if (!S_ISREG(st.st_mode)) return GivenPath::nothing;
  const auto extension = file_extension(path);
  return extension && is_supported_kind(ascii_lower(*extension)) ? GivenPath::file : GivenPath::nothing;
}

}  // namespace corvia::documents
