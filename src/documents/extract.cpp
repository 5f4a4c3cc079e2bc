#include "documents/extract.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "documents/discovery.hpp"
#include "documents/pdf.hpp"
#include "documents/readers/encoding.hpp"
#include "documents/readers/reader.hpp"
#include "documents/spreadsheet.hpp"
#include "util/text.hpp"

namespace corvia::documents {
namespace {

// macOS marks a file whose content only a cloud provider holds (SF_DATALESS).
[[maybe_unused]] constexpr std::uint32_t dataless_flag = 0x40000000;

// Read in slices so that a stop request is noticed during a long read.
constexpr std::size_t read_slice = 8u << 20;

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct EvpMdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::error_code last_error() { return {errno, std::system_category()}; }

// Reads the whole file, but never more than max_file_size bytes: a file that grew after
// its size was checked is refused instead of being loaded without bound.
std::expected<std::string, DocumentError> read_all(const std::filesystem::path& path, std::uint64_t size_hint,
                                                   const std::stop_token& stop) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(DocumentError::read_failed(last_error()));
  const FdCloser closer{fd};
  // Room for one byte past the limit: a file that reaches it is too large.
  const std::size_t capacity = max_file_size + 1;
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(size_hint + 1, capacity)), '\0');
  std::size_t filled = 0;
  while (true) {
    if (stop.stop_requested()) return std::unexpected(DocumentError::stopped());
    if (filled == bytes.size()) {
      if (filled == capacity) return std::unexpected(DocumentError::too_large());
      bytes.resize(std::min(capacity, std::max<std::size_t>(bytes.size() * 2, 1u << 16)));
    }
    const std::size_t want = std::min(read_slice, bytes.size() - filled);
    const ssize_t got = ::read(fd, bytes.data() + filled, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(DocumentError::read_failed(last_error()));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

// The first code point of valid, non-empty UTF-8 and the bytes it takes.
char32_t first_code_point(std::string_view utf8, std::size_t& length) {
  const auto b = static_cast<unsigned char>(utf8[0]);
  length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return length == 1 ? b : text::to_code_points(utf8.substr(0, length))[0];
}

// text::trim of valid UTF-8, done in place so that a large text is never held twice.
void trim_in_place(std::string& utf8) {
  std::size_t begin = 0, length = 0;
  while (begin < utf8.size() && text::is_white_space(first_code_point(std::string_view(utf8).substr(begin), length))) {
    begin += length;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    if (!text::is_white_space(first_code_point(std::string_view(utf8).substr(start), length))) break;
    end = start;
  }
  utf8.resize(end);
  utf8.erase(0, begin);
}

// Plain text: UTF-8 as it is, or decoded from the encoding its bytes are in (a byte-order mark,
// else ICU's detector among the encodings Italian files use: documents/readers/encoding), trimmed,
// one page without number. Line breaks and inner spacing stay because passages and headings are
// found by them later.
std::expected<ExtractedPage, DocumentError> read_text(std::string bytes, const std::stop_token& stop) {
  // Valid input, the usual case, comes back as it is: a large file stays one copy.
  auto text = encoding::decode_text(std::move(bytes), stop);
  if (!text) return std::unexpected(std::move(text.error()));
  trim_in_place(*text);
  return ExtractedPage{std::nullopt, std::move(*text), std::nullopt};
}

// Whether some character is not White_Space, without copying a large page: ASCII decides
// at once, anything else goes through the full trim.
bool has_visible_text(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return !text::trim(text).empty();
    if (byte != ' ' && (byte < '\t' || byte > '\r')) return true;
  }
  return false;
}

bool has_text(const std::vector<ExtractedPage>& pages) {
  return std::ranges::any_of(pages, [](const ExtractedPage& page) { return has_visible_text(page.text); });
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 through EVP cannot fail short of memory exhaustion; an empty result would
  // then never match a stored hash, which is the safe outcome.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return {};
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0F]);
  }
  return out;
}

std::string normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (const char32_t cp : text::to_code_points(text)) {
    if (text::is_white_space(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
    }
    text::append_code_point(out, cp);
  }
  return out;
}

std::expected<FileContent, DocumentError> read_document(const std::filesystem::path& path, std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(DocumentError::stopped());

  // One status read, following links, serves both "is a regular file" and the size and
  // flag checks: a failure here means the path names no file, which is InvalidPath.
  struct stat st {};
  if (!path.is_absolute() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(DocumentError::invalid_path());
  }
#ifdef __APPLE__
  // Opening a dataless file would start a download; refuse before touching its content.
  if ((st.st_flags & dataless_flag) != 0) return std::unexpected(DocumentError::cloud_only());
#endif
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_file_size) return std::unexpected(DocumentError::too_large());

  auto bytes = read_all(path, size, stop);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (stop.stop_requested()) return std::unexpected(DocumentError::stopped());
  FileContent content;
  content.hash = sha256_hex(*bytes);
  content.bytes = std::move(*bytes);
  return content;
}

std::expected<ExtractedDocument, DocumentError> extract_content(const std::filesystem::path& path, FileContent content,
                                                                std::stop_token stop,
                                                                std::shared_ptr<TokenLender> lender,
                                                                std::shared_ptr<PageProgress> progress) {
  ExtractedDocument document;
  document.hash = std::move(content.hash);
  document.kind = ascii_lower(file_extension(path).value_or(""));
  if (stop.stop_requested()) return std::unexpected(DocumentError::stopped());

  if (is_text_kind(document.kind)) {
    auto page = read_text(std::move(content.bytes), stop);
    if (!page) return std::unexpected(std::move(page.error()));
    document.pages.push_back(std::move(*page));
  } else if (document.kind == "pdf") {
    PdfChain chain = PdfChain::standard();
    chain.lender = std::move(lender);
    chain.progress = std::move(progress);
    auto pdf = extract_pdf(path, content.bytes, stop, chain);
    if (!pdf) return std::unexpected(std::move(pdf.error()));
    document.pages = std::move(pdf->pages);
    document.used_ocr = pdf->used_ocr;
  } else if (is_spreadsheet_kind(document.kind)) {
    auto pages = extract_spreadsheet(content.bytes, stop);
    if (!pages) return std::unexpected(std::move(pages.error()));
    document.pages = std::move(*pages);
  } else if (const readers::Reader* reader = readers::find_reader(document.kind)) {
    auto pages = reader->read({content.bytes, document.kind, stop});
    if (!pages) return std::unexpected(std::move(pages.error()));
    std::string().swap(content.bytes);
    document.pages = std::move(*pages);
  } else {
    return std::unexpected(DocumentError::unsupported_format(document.kind));
  }
  if (stop.stop_requested()) return std::unexpected(DocumentError::stopped());

  if (!has_text(document.pages)) return std::unexpected(DocumentError::no_text());
  return document;
}

std::expected<ExtractedDocument, DocumentError> extract(const std::filesystem::path& path, std::stop_token stop) {
  auto content = read_document(path, stop);
  if (!content) return std::unexpected(std::move(content.error()));
  return extract_content(path, std::move(*content), std::move(stop));
}

}  // namespace corvia::documents
