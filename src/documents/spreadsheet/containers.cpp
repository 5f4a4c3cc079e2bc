/*
 * Reads workbook containers held in memory. ZipArchive opens a zip through a libzip buffer source,
 * finds entries regardless of case, and hands out ZipEntry readers. Deflated entries are inflated
 * here with zlib from their raw bytes, so the compressed bytes taken in are known at every step;
 * entries with other methods are left to libzip. Each read checks the bytes delivered against the
 * Guard's entry bound and ratio bound. XmlStream feeds a ZipEntry to an xmlTextReader through
 * read_callback, keeps the first entry error and the first parser error, and settle turns each
 * reader status into a node, the end, or a message.
 */
#include "documents/spreadsheet/containers.hpp"

#include <libxml/parser.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <utility>

namespace corvia::spreadsheet {

// The zlib state of one deflated entry. zip_fread refills input only once stream.avail_in is
// empty, and crc runs over every byte handed out, so it can be compared with expected when the
// stream ends.
struct ZipEntry::Inflater {
  z_stream stream{};
  bool started = false;
  bool input_ended = false;  // the raw bytes are all taken
  bool finished = false;     // the deflate stream has ended
  Deflated expected{};
  std::uint32_t crc = 0;
  char input[65536];

  // started is set only after inflateInit2 succeeds, so an entry that was never read frees no zlib
  // state.
  ~Inflater() {
    if (started) inflateEnd(&stream);
  }
};

ZipEntry::ZipEntry(std::unique_ptr<zip_file_t, ZipFileCloser> file, std::string name, std::uint64_t compressed,
                   Guard& guard, std::optional<Deflated> deflated)
    : file_(std::move(file)), name_(std::move(name)), compressed_(compressed), guard_(&guard) {
  // Without Deflated data, inflater_ stays null and read takes libzip's already decompressed
  // bytes.
  if (!deflated) return;
  inflater_ = std::make_unique<Inflater>();
  inflater_->expected = *deflated;
  // crc32 with a null buffer gives zlib's initial CRC, which the running crc then extends.
  inflater_->crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
}

ZipEntry::ZipEntry(ZipEntry&&) noexcept = default;
ZipEntry::~ZipEntry() = default;

// The ratio is enforced only past the grace bytes. For example, with a ratio of 0.01 and 5 MB
// delivered, taken_in must be at least 50 KB, or the entry is refused and the bound is recorded in
// the guard.
std::expected<void, std::string> ZipEntry::check_bounds(std::uint64_t taken_in) {
  const Limits& limits = guard_->limits();
  if (delivered_ > limits.entry_bytes) return std::unexpected(guard_->entry_too_large(name_));
  if (delivered_ > limits.inflate_ratio_grace_bytes &&
      static_cast<double>(taken_in) < static_cast<double>(delivered_) * limits.min_inflate_ratio) {
    return std::unexpected(guard_->entry_ratio(name_));
  }
  return {};
}

std::expected<std::size_t, std::string> ZipEntry::read(char* buffer, std::size_t size) {
  if (inflater_) return inflate_into(buffer, size);
  const zip_int64_t got = zip_fread(file_.get(), buffer, size);
  if (got < 0) {
    const char* text = zip_file_strerror(file_.get());
    return std::unexpected(std::string("archivio danneggiato: ") + (text ? text : "errore di lettura"));
  }
  delivered_ += static_cast<std::uint64_t>(got);
  // The bytes inflated so far can only have come from the whole compressed size.
  const auto bounded = check_bounds(compressed_);
  if (!bounded) return std::unexpected(bounded.error());
  return static_cast<std::size_t>(got);
}

std::expected<std::size_t, std::string> ZipEntry::inflate_into(char* buffer, std::size_t size) {
  Inflater& in = *inflater_;
  // Once the stream has ended, every call returns 0, which callers read as the end. A zero-sized
  // request also returns 0.
  if (in.finished || size == 0) return 0;
  if (!in.started) {
    // Raw deflate: a zip entry has no zlib header.
    if (inflateInit2(&in.stream, -MAX_WBITS) != Z_OK) return std::unexpected(std::string("memoria insufficiente"));
    in.started = true;
  }
  z_stream& stream = in.stream;
  // avail_out is a uInt, so a larger request is served at most UINT_MAX bytes at a time.
  const auto chunk = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
  stream.next_out = reinterpret_cast<Bytef*>(buffer);
  stream.avail_out = chunk;
  // The loop runs until inflate produces at least one byte or the stream ends, so a call can
  // return less than size. It keeps pulling input while nothing has come out.
  while (stream.avail_out == chunk) {
    if (stream.avail_in == 0 && !in.input_ended) {
      const zip_int64_t got = zip_fread(file_.get(), in.input, sizeof in.input);
      if (got < 0) {
        const char* text = zip_file_strerror(file_.get());
        return std::unexpected(std::string("archivio danneggiato: ") + (text ? text : "errore di lettura"));
      }
      // A zero-byte read marks the raw input as exhausted. inflate then runs once more with no
      // input, which either ends the stream or reports a truncation below.
      if (got == 0) in.input_ended = true;
      stream.next_in = reinterpret_cast<Bytef*>(in.input);
      stream.avail_in = static_cast<uInt>(got);
    }
    const int status = inflate(&stream, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      in.finished = true;
      break;
    }
    // Otherwise Z_BUF_ERROR only means inflate needs more input, and the loop reads it.
    if (status == Z_BUF_ERROR && in.input_ended && stream.avail_in == 0) {
      return std::unexpected(std::string("archivio danneggiato: dati compressi troncati"));
    }
    if (status != Z_OK && status != Z_BUF_ERROR) {
      return std::unexpected(std::string("archivio danneggiato: ") + (stream.msg ? stream.msg : "dati compressi non validi"));
    }
  }
  const std::size_t produced = chunk - stream.avail_out;
  // The CRC covers only the bytes produced in this call.
  in.crc = static_cast<std::uint32_t>(crc32(in.crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(produced)));
  delivered_ += produced;
  // stream.total_in counts the compressed bytes actually consumed, so the ratio tightens as the
  // inflating goes.
  const auto bounded = check_bounds(stream.total_in);
  if (!bounded) return std::unexpected(bounded.error());
  // Size and CRC are compared only at the stream's end, after the bounds. A bound passed on the
  // last chunk is therefore the error reported.
  if (in.finished && (delivered_ != in.expected.size || in.crc != in.expected.crc)) {
    return std::unexpected(std::string(delivered_ != in.expected.size ? "archivio danneggiato: dimensione errata"
                                                                         : "archivio danneggiato: CRC errato"));
  }
  return produced;
}

std::unique_ptr<ZipArchive> ZipArchive::open(std::string_view bytes, Guard& guard) {
  // Every zip file begins with a local header or, empty, with the end record.
  if (bytes.size() < 22 || bytes[0] != 'P' || bytes[1] != 'K') return nullptr;
  zip_error_t error;
  zip_error_init(&error);
  // With freep 0 the source does not own or free the bytes, which is why they must outlive the
  // archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    zip_error_fini(&error);
    return nullptr;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (!archive) {
    // When zip_open_from_source fails, the source stays with the caller and is freed here. On
    // success the archive owns it.
    zip_source_free(source);
    return nullptr;
  }
  // The byte count is kept as the upper bound for any entry's compressed size.
  return std::unique_ptr<ZipArchive>(new ZipArchive(archive, bytes.size(), guard));
}

std::optional<zip_uint64_t> ZipArchive::locate(std::string_view name) const {
  const std::string wanted(name);
  zip_int64_t index = zip_name_locate(archive_.get(), wanted.c_str(), ZIP_FL_NOCASE);
  // A name given as "/xl/workbook.xml" is retried as "xl/workbook.xml", because zip names carry no
  // leading slash.
  if (index < 0 && !wanted.empty() && wanted[0] == '/') index = zip_name_locate(archive_.get(), wanted.c_str() + 1, ZIP_FL_NOCASE);
  if (index < 0) return std::nullopt;
  return static_cast<zip_uint64_t>(index);
}

bool ZipArchive::has(std::string_view name) const { return locate(name).has_value(); }

std::expected<ZipEntry, std::string> ZipArchive::open_entry(std::string_view name) const {
  const auto index = locate(name);
  if (!index) return std::unexpected("parte mancante: " + std::string(name));
  zip_stat_t stat;
  zip_stat_init(&stat);
  // Without a compressed size the entry is held to the archive's whole size.
  std::uint64_t compressed = size_;
  std::optional<ZipEntry::Deflated> deflated;
  if (zip_stat_index(archive_.get(), *index, 0, &stat) == 0) {
    // The compressed size is clamped to the archive size, so an inflated directory value cannot
    // loosen the ratio bound.
    if (stat.valid & ZIP_STAT_COMP_SIZE) compressed = std::min<std::uint64_t>(stat.comp_size, size_);
    const zip_uint64_t needed = ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_SIZE | ZIP_STAT_CRC;
    // Only unencrypted deflate entries, with size and CRC both known, are inflated here.
    if ((stat.valid & needed) == needed && stat.comp_method == ZIP_CM_DEFLATE && stat.encryption_method == ZIP_EM_NONE) {
      deflated = ZipEntry::Deflated{stat.size, stat.crc};
    }
  }
  // ZIP_FL_COMPRESSED makes libzip return the raw deflated bytes for the Inflater.
  zip_file_t* file = zip_fopen_index(archive_.get(), *index, deflated ? ZIP_FL_COMPRESSED : 0);
  if (!file) {
    const char* text = zip_strerror(archive_.get());
    return std::unexpected("parte illeggibile: " + std::string(name) + (text ? std::string(" (") + text + ")" : ""));
  }
  return ZipEntry(std::unique_ptr<zip_file_t, ZipFileCloser>(file), std::string(name), compressed, *guard_, deflated);
}

std::uint64_t ZipArchive::declared_size(std::string_view name) const {
  const auto index = locate(name);
  zip_stat_t stat;
  zip_stat_init(&stat);
  // A missing entry, a failed stat and an unknown size all give 0.
  if (!index || zip_stat_index(archive_.get(), *index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) return 0;
  return stat.size;
}

std::expected<std::string, std::string> ZipArchive::read_small(std::string_view name, std::size_t limit) const {
  auto entry = open_entry(name);
  if (!entry) return std::unexpected(entry.error());
  std::string out;
  char buffer[16384];
  while (true) {
    const auto got = entry->read(buffer, sizeof buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    // The limit is checked before appending, so out never grows past it. The entry's own bounds
    // still apply while reading.
    if (out.size() + *got > limit) return std::unexpected("parte troppo grande: " + std::string(name));
    out.append(buffer, *got);
  }
  return out;
}

namespace {
// libxml2 sets up its globals once; after that readers may run on several threads at once.
void init_libxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}
}  // namespace

void XmlStream::ignore_message(void*, const char*, ...) {}

int XmlStream::read_callback(void* context, char* buffer, int length) {
  auto* self = static_cast<XmlStream*>(context);
  // A negative length becomes a zero-byte request, which returns 0 and is read as the end of
  // input.
  const auto got = self->entry_.read(buffer, static_cast<std::size_t>(std::max(length, 0)));
  if (!got) {
    // -1 tells libxml2 the read failed. The entry's message is kept so that settle reports it
    // instead of the parser's.
    self->entry_error_ = got.error();
    return -1;
  }
  return static_cast<int>(*got);
}

void XmlStream::error_callback(void* context, xmlErrorPtr error) {
  auto* self = static_cast<XmlStream*>(context);
  // Warnings are ignored, and only the first error is kept.
  if (!error || error->level < XML_ERR_ERROR || !self->error_.empty()) return;
  std::string text = error->message ? error->message : "XML non valido";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  self->error_ = "XML non valido (riga " + std::to_string(error->line) + "): " + text;
}

std::expected<std::unique_ptr<XmlStream>, std::string> XmlStream::open(const ZipArchive& archive,
                                                                        std::string_view name) {
  init_libxml();
  // Encoding errors also go to libxml2's generic channel, which prints them: the reader's own
  // handler below already keeps what is needed. (The channel is per thread.)
  xmlSetGenericErrorFunc(nullptr, &XmlStream::ignore_message);
  auto entry = archive.open_entry(name);
  if (!entry) return std::unexpected(entry.error());
  // The heap address of the stream is the context for both callbacks, so it stays valid for as
  // long as the reader lives.
  std::unique_ptr<XmlStream> stream(new XmlStream(std::move(*entry)));
  // No network, no external entities, no entity expansion: a workbook part is plain data.
  stream->reader_ = xmlReaderForIO(&XmlStream::read_callback, nullptr, stream.get(), nullptr, nullptr,
                                   XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR | XML_PARSE_COMPACT);
  if (!stream->reader_) return std::unexpected("XML illeggibile: " + std::string(name));
  xmlTextReaderSetStructuredErrorHandler(stream->reader_, &XmlStream::error_callback, stream.get());
  return stream;
}

XmlStream::~XmlStream() {
  if (reader_) xmlFreeTextReader(reader_);
}

std::expected<bool, std::string> XmlStream::next() { return settle(xmlTextReaderRead(reader_)); }

std::expected<bool, std::string> XmlStream::skip() { return settle(xmlTextReaderNext(reader_)); }

// xmlTextReaderRead and xmlTextReaderNext return 1 for a node, 0 at the end, and -1 on error. An
// end is still reported as an error if one was recorded.
std::expected<bool, std::string> XmlStream::settle(int status) {
  if (status == 1) {
    type_ = xmlTextReaderNodeType(reader_);
    return true;
  }
  type_ = XML_READER_TYPE_NONE;
  if (status == 0 && error_.empty() && entry_error_.empty()) return false;
  // An entry error takes precedence over the parser's error.
  if (!entry_error_.empty()) return std::unexpected(entry_error_);
  return std::unexpected(error_.empty() ? std::string("XML non valido") : error_);
}

// Whitespace nodes count as text too, so callers keep spaces inside cell values.
bool XmlStream::is_text() const {
  const int t = type();
  return t == XML_READER_TYPE_TEXT || t == XML_READER_TYPE_CDATA || t == XML_READER_TYPE_WHITESPACE ||
         t == XML_READER_TYPE_SIGNIFICANT_WHITESPACE;
}

// The view points into the reader's own strings and is valid only until the reader moves.
std::string_view XmlStream::local_name() const { return view(xmlTextReaderConstLocalName(reader_)); }

std::string_view XmlStream::value() const { return view(xmlTextReaderConstValue(reader_)); }

}  // namespace corvia::spreadsheet
