#include "documents/readers/epub.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "documents/expansion_limits.hpp"
#include "documents/readers/html.hpp"
#include "documents/spreadsheet/containers.hpp"
#include "documents/spreadsheet/limits.hpp"

namespace corvia::documents::readers {
namespace {

using spreadsheet::Guard;
using spreadsheet::XmlStream;
using spreadsheet::ZipArchive;

// A book's package lists its parts: more than this many is no book but a way to make the reader
// hold a large table.
constexpr std::size_t max_items = 1u << 16;
// A part's name or a table of contents' label longer than this is not one.
constexpr std::size_t max_name_bytes = 4096;

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '%' && k + 2 < text.size() && hex(text[k + 1]) >= 0 && hex(text[k + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[k + 1]) * 16 + hex(text[k + 2])));
      k += 2;
    } else {
      out.push_back(text[k]);
    }
  }
  return out;
}

// The folder of a part's name, with its slash ("OEBPS/" for "OEBPS/content.opf").
std::string folder_of(std::string_view part) {
  const auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// A reference from a part in `folder` to another part: its fragment dropped, percent-decoded,
// "." and ".." resolved. Empty for a reference out of the book (a scheme, or above its root).
std::string resolve(std::string_view folder, std::string_view reference) {
  reference = reference.substr(0, reference.find('#'));
  if (reference.empty() || reference.find(':') != std::string_view::npos) return {};
  const std::string path = reference.starts_with('/') ? percent_decoded(reference.substr(1))
                                                       : std::string(folder) + percent_decoded(reference);
  std::vector<std::string_view> pieces;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (pieces.empty()) return {};
      pieces.pop_back();
      continue;
    }
    pieces.push_back(piece);
  }
  std::string out;
  for (const auto piece : pieces) {
    if (!out.empty()) out.push_back('/');
    out.append(piece);
  }
  return out;
}

// Part names compare without regard to ASCII case, as the zip archive looks them up.
std::string key_of(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

DocumentError damaged(std::string detail) { return DocumentError::document_failed(std::move(detail)); }

// The error of a container's failure: a bound passed (recorded in the guard), else damage.
DocumentError container_error(const Guard& guard, std::string message) {
  if (!guard.exceeded().empty()) return DocumentError::expands_too_much(guard.exceeded());
  return damaged("e-book danneggiato: " + std::move(message));
}

// Calls visit(stream) for every node of an XML part, until it returns false or the part ends.
template <typename Visit>
std::expected<void, DocumentError> each_node(const ZipArchive& archive, const Guard& guard, std::string_view part,
                                             Visit&& visit) {
  auto xml = XmlStream::open(archive, part);
  if (!xml) return std::unexpected(container_error(guard, xml.error()));
  while (true) {
    const auto more = (*xml)->next();
    if (!more) return std::unexpected(container_error(guard, std::string(part) + ": " + more.error()));
    if (!*more || !visit(**xml)) return {};
  }
}

struct Item {
  std::string part;  // resolved
  std::string media_type;
  std::string properties;
};

struct Package {
  std::map<std::string, Item> items;  // by id
  std::vector<std::string> spine;     // ids: the linear ones, then the others
  std::string toc_id;                 // epub 2: the spine's toc attribute
};

std::expected<std::string, DocumentError> package_part(const ZipArchive& archive, const Guard& guard) {
  if (!archive.has("META-INF/container.xml")) return std::unexpected(damaged("manca META-INF/container.xml"));
  std::string found;
  auto read = each_node(archive, guard, "META-INF/container.xml", [&](XmlStream& xml) {
    if (!xml.is_start() || xml.local_name() != "rootfile") return true;
    std::string path, type;
    xml.for_each_attribute([&](std::string_view name, std::string_view value) {
      if (name == "full-path") path = value;
      if (name == "media-type") type = value;
    });
    if (!path.empty() && (type.empty() || type == "application/oebps-package+xml")) {
      found = resolve("", path);
      return false;
    }
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (found.empty()) return std::unexpected(damaged("il contenitore non indica il pacchetto dell'e-book"));
  return found;
}

std::expected<Package, DocumentError> read_package(const ZipArchive& archive, const Guard& guard,
                                                   const std::string& opf) {
  if (!archive.has(opf)) return std::unexpected(damaged("manca il pacchetto dell'e-book: " + opf));
  const std::string folder = folder_of(opf);
  Package package;
  std::vector<std::string> later;  // linear="no"
  std::optional<DocumentError> failure;
  auto read = each_node(archive, guard, opf, [&](XmlStream& xml) {
    if (!xml.is_start()) return true;
    const std::string_view name = xml.local_name();
    if (name == "item") {
      if (package.items.size() >= max_items) {
        failure = damaged("il pacchetto elenca più di " + std::to_string(max_items) + " parti");
        return false;
      }
      std::string id, href;
      Item item;
      xml.for_each_attribute([&](std::string_view attribute, std::string_view value) {
        if (value.size() > max_name_bytes) return;
        if (attribute == "id") id = value;
        if (attribute == "href") href = value;
        if (attribute == "media-type") item.media_type = value;
        if (attribute == "properties") item.properties = value;
      });
      item.part = resolve(folder, href);
      if (!id.empty() && !item.part.empty()) package.items.emplace(std::move(id), std::move(item));
    } else if (name == "spine") {
      xml.for_each_attribute([&](std::string_view attribute, std::string_view value) {
        if (attribute == "toc" && value.size() <= max_name_bytes) package.toc_id = value;
      });
    } else if (name == "itemref") {
      if (package.spine.size() + later.size() >= max_items) {
        failure = damaged("il pacchetto elenca più di " + std::to_string(max_items) + " capitoli");
        return false;
      }
      std::string id;
      bool linear = true;
      xml.for_each_attribute([&](std::string_view attribute, std::string_view value) {
        if (attribute == "idref" && value.size() <= max_name_bytes) id = value;
        if (attribute == "linear") linear = value != "no";
      });
      if (!id.empty()) (linear ? package.spine : later).push_back(std::move(id));
    }
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (failure) return std::unexpected(std::move(*failure));
  // Parts outside the reading order (notes, answers) come after it.
  package.spine.insert(package.spine.end(), later.begin(), later.end());
  return package;
}

// The parts META-INF/encryption.xml says are encrypted, but for fonts obfuscated as the epub
// standards (IDPF) and Adobe do it, which hides nothing of the text.
std::expected<std::set<std::string>, DocumentError> encrypted_parts(const ZipArchive& archive, const Guard& guard) {
  std::set<std::string> out;
  if (!archive.has("META-INF/encryption.xml")) return out;
  std::string algorithm;
  auto read = each_node(archive, guard, "META-INF/encryption.xml", [&](XmlStream& xml) {
    if (!xml.is_start()) return true;
    const std::string_view name = xml.local_name();
    if (name == "EncryptionMethod") {
      algorithm.clear();
      xml.for_each_attribute([&](std::string_view attribute, std::string_view value) {
        if (attribute == "Algorithm") algorithm = value;
      });
    } else if (name == "CipherReference") {
      xml.for_each_attribute([&](std::string_view attribute, std::string_view value) {
        if (attribute != "URI") return;
        if (algorithm == "http://www.idpf.org/2008/embedding" || algorithm == "http://ns.adobe.com/pdf/enc#RC") {
          return;
        }
        if (out.size() < max_items) out.insert(key_of(resolve("", value)));
      });
    }
    return true;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// The names the table of contents gives the book's parts, by part (the first name of each):
// epub 3's navigation document, else epub 2's NCX. A table that cannot be read gives none: the
// chapters then fall back on their own titles.
std::map<std::string, std::string> contents_labels(const ZipArchive& archive, const Guard& guard,
                                                   const Package& package) {
  std::map<std::string, std::string> labels;
  const auto add = [&](const std::string& part, std::string label) {
    std::string collapsed;
    bool space = false;
    for (const char c : label) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        space = !collapsed.empty();
        continue;
      }
      if (space) collapsed.push_back(' ');
      space = false;
      collapsed.push_back(c);
    }
    if (!part.empty() && !collapsed.empty() && collapsed.size() <= max_name_bytes && labels.size() < max_items) {
      labels.emplace(key_of(part), std::move(collapsed));
    }
  };
  for (const auto& [id, item] : package.items) {
    if (item.properties.find("nav") == std::string::npos) continue;
    const std::string folder = folder_of(item.part);
    int toc_depth = 0;  // inside <nav epub:type="toc">
    std::string href, label;
    bool in_link = false;
    auto read = each_node(archive, guard, item.part, [&](XmlStream& xml) {
      if (xml.is_start() && xml.local_name() == "nav") {
        bool toc = false;
        xml.for_each_attribute([&](std::string_view attribute, std::string_view value) {
          if (attribute == "type" && value.find("toc") != std::string_view::npos) toc = true;
        });
        if (toc_depth > 0 || toc) ++toc_depth;
        if (xml.is_empty_element() && toc_depth > 0) --toc_depth;
      } else if (xml.is_end() && xml.local_name() == "nav" && toc_depth > 0) {
        --toc_depth;
      } else if (toc_depth > 0 && xml.is_start() && xml.local_name() == "a") {
        href.clear();
        label.clear();
        xml.for_each_attribute([&](std::string_view attribute, std::string_view value) {
          if (attribute == "href") href = value;
        });
        in_link = !xml.is_empty_element();
      } else if (in_link && xml.is_end() && xml.local_name() == "a") {
        in_link = false;
        add(resolve(folder, href), label);
      } else if (in_link && xml.is_text() && label.size() <= max_name_bytes) {
        label += xml.value();
      }
      return true;
    });
    if (read && !labels.empty()) return labels;
    labels.clear();
  }
  const auto toc = package.items.find(package.toc_id);
  if (toc == package.items.end()) return labels;
  const std::string folder = folder_of(toc->second.part);
  std::vector<std::string> pending;  // the labels of the open navPoints
  bool in_text = false;
  std::string label;
  auto read = each_node(archive, guard, toc->second.part, [&](XmlStream& xml) {
    const std::string_view name = xml.is_start() || xml.is_end() ? xml.local_name() : std::string_view();
    if (xml.is_start() && name == "navLabel") {
      label.clear();
    } else if (xml.is_start() && name == "text") {
      in_text = !xml.is_empty_element();
    } else if (xml.is_end() && name == "text") {
      in_text = false;
    } else if (in_text && xml.is_text() && label.size() <= max_name_bytes) {
      label += xml.value();
    } else if (xml.is_start() && name == "content") {
      xml.for_each_attribute([&](std::string_view attribute, std::string_view value) {
        if (attribute == "src") add(resolve(folder, value), label);
      });
    }
    return true;
  });
  if (!read) labels.clear();
  return labels;
}

bool is_page_type(std::string_view media_type) {
  return media_type == "application/xhtml+xml" || media_type == "text/html" || media_type == "application/xml";
}

// A chapter's bytes, within the guard's bounds on its inflating.
std::expected<std::string, DocumentError> read_part(const ZipArchive& archive, const Guard& guard,
                                                    const std::string& part, const std::stop_token& stop) {
  auto entry = archive.open_entry(part);
  if (!entry) return std::unexpected(container_error(guard, entry.error()));
  std::string out;
  // The declared size may lie: it is only a first reservation, never more than the bound.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(archive.declared_size(part), 16u << 20)));
  char buffer[1u << 16];
  while (true) {
    if (stop.stop_requested()) return std::unexpected(DocumentError::stopped());
    const auto got = entry->read(buffer, sizeof buffer);
    if (!got) return std::unexpected(container_error(guard, got.error()));
    if (*got == 0) return out;
    out.append(buffer, *got);
  }
}

}  // namespace

ReaderResult read_epub(const ReaderInput& input) {
  if (input.stop.stop_requested()) return std::unexpected(DocumentError::stopped());
  Guard guard;
  const auto archive = ZipArchive::open(input.bytes, guard);
  if (!archive) return std::unexpected(damaged("l'e-book non è un archivio ZIP leggibile"));
  const auto opf = package_part(*archive, guard);
  if (!opf) return std::unexpected(opf.error());
  const auto package = read_package(*archive, guard, *opf);
  if (!package) return std::unexpected(package.error());
  const auto encrypted = encrypted_parts(*archive, guard);
  if (!encrypted) return std::unexpected(encrypted.error());
  const auto labels = contents_labels(*archive, guard, *package);

  std::vector<ExtractedPage> pages;
  std::uint64_t text_left = limits::max_text_bytes;
  std::set<std::string> seen;  // a spine that names a part twice reads it once
  std::size_t chapters = 0;
  for (const std::string& id : package->spine) {
    if (input.stop.stop_requested()) return std::unexpected(DocumentError::stopped());
    const auto item = package->items.find(id);
    if (item == package->items.end() || !is_page_type(item->second.media_type)) continue;
    const std::string key = key_of(item->second.part);
    if (!seen.insert(key).second) continue;
    if (encrypted->contains(key)) return std::unexpected(DocumentError::protected_document());
    if (!archive->has(item->second.part)) continue;
    auto bytes = read_part(*archive, guard, item->second.part, input.stop);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const auto label = labels.find(key);
    const HtmlDocument chapter{*bytes, item->second.media_type != "text/html",
                               label == labels.end() ? std::nullopt : std::optional<std::string>(label->second)};
    if (auto appended = append_html_parts(chapter, input.stop, text_left, limits::max_text_bytes, pages); !appended) {
      return std::unexpected(std::move(appended.error()));
    }
    ++chapters;
  }
  if (chapters == 0) return std::unexpected(damaged("l'e-book non ha capitoli leggibili"));
  return pages;
}

}  // namespace corvia::documents::readers
