#pragma once
// The containers of workbooks, for the readers only: a zip archive read from memory (libzip)
// and a streaming XML reader over one of its entries (libxml2's xmlTextReader).

#include <libxml/xmlreader.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "documents/spreadsheet/limits.hpp"

namespace corvia::spreadsheet {

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// One entry being decompressed. Reads stop with an error (recorded in the guard) once more
// bytes come out than the guard's entry bound, or once the bytes out pass the ratio bound for
// the compressed bytes taken in so far: a crafted archive can neither fill memory nor keep a
// reader busy. Deflated entries (all that office programs write) are inflated here with zlib
// from their raw bytes, so that the bytes taken in are known as the inflating goes, as Apache
// POI's ZipSecureFile checks them, and their size and CRC are checked at their end. Any other
// method is left to libzip and held to the ratio against the entry's whole compressed size.
class ZipEntry {
 public:
  struct Deflated {
    std::uint64_t size;  // declared inflated size
    std::uint32_t crc;
  };
  // `compressed` is the most the inflater can read for this entry: its compressed size in the
  // archive's directory, never more than the archive itself. With `deflated`, `file` gives the
  // raw deflated bytes.
  ZipEntry(std::unique_ptr<zip_file_t, ZipFileCloser> file, std::string name, std::uint64_t compressed, Guard& guard,
           std::optional<Deflated> deflated);
  ZipEntry(ZipEntry&&) noexcept;
  ZipEntry& operator=(ZipEntry&&) = delete;
  ~ZipEntry();
  // Bytes read (0 at the end), or the error text.
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size);

 private:
  struct Inflater;
  std::expected<std::size_t, std::string> inflate_into(char* buffer, std::size_t size);
  std::expected<void, std::string> check_bounds(std::uint64_t taken_in);

  std::unique_ptr<zip_file_t, ZipFileCloser> file_;
  std::string name_;
  std::uint64_t compressed_;
  Guard* guard_;
  std::unique_ptr<Inflater> inflater_;  // deflated entries only
  std::uint64_t delivered_ = 0;
};

class ZipArchive {
 public:
  // nullptr when the bytes are no zip archive. The bytes and the guard must outlive the archive.
  static std::unique_ptr<ZipArchive> open(std::string_view bytes, Guard& guard);

  // Entry names compare without regard to ASCII case, as package part names do.
  [[nodiscard]] bool has(std::string_view name) const;
  std::expected<ZipEntry, std::string> open_entry(std::string_view name) const;
  // The inflated size the archive's directory declares for an entry (it may lie), 0 when unknown.
  [[nodiscard]] std::uint64_t declared_size(std::string_view name) const;
  // The whole entry, for the small parts (mimetype, relationships); refused past `limit`.
  std::expected<std::string, std::string> read_small(std::string_view name, std::size_t limit = 1u << 20) const;

 private:
  ZipArchive(zip_t* archive, std::uint64_t size, Guard& guard) : archive_(archive), size_(size), guard_(&guard) {}
  std::optional<zip_uint64_t> locate(std::string_view name) const;
  std::unique_ptr<zip_t, ZipCloser> archive_;
  std::uint64_t size_;
  Guard* guard_;
};

// An xmlTextReader pulling from a zip entry, with its errors kept instead of printed.
class XmlStream {
 public:
  static std::expected<std::unique_ptr<XmlStream>, std::string> open(const ZipArchive& archive,
                                                                      std::string_view name);
  ~XmlStream();
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // Advances to the next node: true on a node, false at the end; an error is a message.
  std::expected<bool, std::string> next();
  // Moves past the current element and everything inside it, to the node that follows
  // (which is then the current node): true on a node, false at the end.
  std::expected<bool, std::string> skip();
  [[nodiscard]] int type() const { return type_; }
  [[nodiscard]] bool is_start() const { return type() == XML_READER_TYPE_ELEMENT; }
  [[nodiscard]] bool is_end() const { return type() == XML_READER_TYPE_END_ELEMENT; }
  [[nodiscard]] bool is_empty_element() const { return xmlTextReaderIsEmptyElement(reader_) == 1; }
  // Text, CDATA and white space nodes.
  [[nodiscard]] bool is_text() const;
  [[nodiscard]] std::string_view local_name() const;
  [[nodiscard]] std::string_view value() const;  // of a text node
  [[nodiscard]] int depth() const { return xmlTextReaderDepth(reader_); }
  // Calls visit(local_name, value) for each attribute of the current element (namespaces are
  // ignored: the readers know which vocabulary they read). The views are valid only during
  // the call.
  template <typename Visit>
  void for_each_attribute(Visit&& visit) {
    if (xmlTextReaderMoveToFirstAttribute(reader_) != 1) return;
    do {
      visit(view(xmlTextReaderConstLocalName(reader_)), view(xmlTextReaderConstValue(reader_)));
    } while (xmlTextReaderMoveToNextAttribute(reader_) == 1);
    xmlTextReaderMoveToElement(reader_);
  }
  static std::string_view view(const xmlChar* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
  }

 private:
  XmlStream(ZipEntry entry) : entry_(std::move(entry)) {}
  // The outcome of a read or a skip that returned `status`: the new node's type, the end,
  // or the first error the entry or the parser reported.
  std::expected<bool, std::string> settle(int status);
  static int read_callback(void* context, char* buffer, int length);
  static void error_callback(void* context, xmlErrorPtr error);
  static void ignore_message(void* context, const char* format, ...);

  ZipEntry entry_;
  xmlTextReaderPtr reader_ = nullptr;
  std::string error_;
  std::string entry_error_;
  int type_ = XML_READER_TYPE_NONE;  // of the current node, asked once per node
};

}  // namespace corvia::spreadsheet
