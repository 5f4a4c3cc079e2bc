#include "documents/readers/encoding.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <memory>
#include <utility>
#include <vector>


namespace corvia::documents::encoding {
namespace {

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

struct DetectorCloser {
  void operator()(UCharsetDetector* detector) const { ucsdet_close(detector); }
};

// How much of the input goes to ICU at once: the stop token is looked at in between.
constexpr std::size_t slice_bytes = 1u << 20;
// What ICU's detector is shown: its UTF-16 test looks at the first 30 bytes and its one-byte
// tests at the frequencies of letters, which a few pages of text settle.
constexpr std::size_t detector_sample = 64u << 10;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Converts pieces of one charset into UTF-8 at the end of `out`, within `max_bytes`.
class Utf8Writer {
 public:
  Utf8Writer(std::string& out, const std::stop_token& stop, std::uint64_t max_bytes)
      : out_(out), stop_(stop), max_bytes_(max_bytes) {}

  std::expected<void, DocumentError> open(std::string_view charset) {
    UErrorCode status = U_ZERO_ERROR;
    from_.reset(ucnv_open(std::string(charset).c_str(), &status));
    if (U_FAILURE(status) || !from_) return std::unexpected(DocumentError::document_failed("codifica sconosciuta: " + std::string(charset)));
    status = U_ZERO_ERROR;
    to_.reset(ucnv_open("UTF-8", &status));
    if (U_FAILURE(status) || !to_) return std::unexpected(DocumentError::document_failed("convertitore UTF-8 non disponibile"));
    // Invalid input becomes U+FFFD (ICU's default for most charsets, said here for all of them).
    status = U_ZERO_ERROR;
    ucnv_setToUCallBack(from_.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
    return {};
  }

  // Converts `bytes` as one whole piece: a sequence cut at its end is invalid, not carried over.
  std::expected<void, DocumentError> convert(std::string_view bytes) {
    const char* source = bytes.data();
    const char* const end = source + bytes.size();
    bool reset = true;
    while (true) {
      if (stop_.stop_requested()) return std::unexpected(DocumentError::stopped());
      const char* slice_end = static_cast<std::size_t>(end - source) > slice_bytes ? source + slice_bytes : end;
      const bool flush = slice_end == end;
      while (true) {
        char* target = buffer_.data();
        UErrorCode status = U_ZERO_ERROR;
        ucnv_convertEx(to_.get(), from_.get(), &target, buffer_.data() + buffer_.size(), &source, slice_end,
                       pivot_.data(), &pivot_source_, &pivot_target_, pivot_.data() + pivot_.size(), reset, flush,
                       &status);
        reset = false;
        if (auto appended = append(std::string_view(buffer_.data(), static_cast<std::size_t>(target - buffer_.data())));
            !appended) {
          return appended;
        }
        if (status == U_BUFFER_OVERFLOW_ERROR) continue;
        if (U_FAILURE(status)) return std::unexpected(DocumentError::document_failed(std::string("conversione del testo non riuscita: ") + u_errorName(status)));
        break;
      }
      if (flush) return {};
    }
  }

  std::expected<void, DocumentError> append(std::string_view utf8) {
    if (out_.size() + utf8.size() > max_bytes_) {
      return std::unexpected(DocumentError::expands_too_much(limits::text_over(max_bytes_)));
    }
    out_ += utf8;
    return {};
  }

 private:
  std::string& out_;
  const std::stop_token& stop_;
  std::uint64_t max_bytes_;
  ConverterPtr from_;
  ConverterPtr to_;
  // On the heap (a reader may run on a thread with a small stack), and not cleared: ICU writes
  // them before they are read.
  struct Buffer {
    std::unique_ptr<char[]> bytes{new char[64u << 10]};
    [[nodiscard]] char* data() const { return bytes.get(); }
    [[nodiscard]] static constexpr std::size_t size() { return 64u << 10; }
  } buffer_;
  struct Pivot {
    std::unique_ptr<UChar[]> units{new UChar[16u << 10]};
    [[nodiscard]] UChar* data() const { return units.get(); }
    [[nodiscard]] static constexpr std::size_t size() { return 16u << 10; }
  } pivot_;
  UChar* pivot_source_ = pivot_.data();
  UChar* pivot_target_ = pivot_.data();
};

// The most UTF-8 that `size` bytes of `charset` can give, for the one reservation of the text.
std::uint64_t utf8_bound(std::string_view charset, std::uint64_t size) {
  if (charset.starts_with("UTF-32")) return size;
  if (charset.starts_with("UTF-16")) return size / 2 * 3 + 3;
  return size * 3;
}

// The in-set charset ICU's detector ranks first for the sample, or nullopt.
std::optional<std::string_view> detected(std::string_view sample, bool markup) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCharsetDetector, DetectorCloser> detector(ucsdet_open(&status));
  if (U_FAILURE(status)) return std::nullopt;
  ucsdet_enableInputFilter(detector.get(), markup);
  ucsdet_setText(detector.get(), sample.data(), static_cast<std::int32_t>(sample.size()), &status);
  std::int32_t count = 0;
  const UCharsetMatch** matches = ucsdet_detectAll(detector.get(), &count, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Matches come best first; the first of the charsets Italian files use decides.
  static constexpr std::array<std::string_view, 5> in_set = {"UTF-8", "UTF-16LE", "UTF-16BE", "ISO-8859-1",
                                                            "windows-1252"};
  for (std::int32_t k = 0; k < count; ++k) {
    UErrorCode match_status = U_ZERO_ERROR;
    const char* name = ucsdet_getName(matches[k], &match_status);
    if (U_FAILURE(match_status) || !name) continue;
    const auto found = std::ranges::find(in_set, std::string_view(name));
    if (found == in_set.end()) continue;
    // A UTF-16 guess starts at 10 and gains only for code units that look like Latin text.
    if (found->starts_with("UTF-16") && ucsdet_getConfidence(matches[k], &match_status) < 50) continue;
    return *found;
  }
  return std::nullopt;
}

// What is beyond ASCII in some bytes: sequences of valid UTF-8, invalid subparts, and which of
// the bytes outside valid sequences tell the one-byte charsets apart.
struct Survey {
  std::uint64_t valid = 0;
  std::uint64_t invalid = 0;
  bool c1 = false;    // a byte of 0x80..0x9F
  bool euro = false;  // 0xA4
};

Survey survey(std::string_view bytes) {
  Survey out;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int64_t>(bytes.size());
  std::int64_t i = 0;
  while (i < length) {
    if (data[i] < 0x80) {
      ++i;
      continue;
    }
    const std::int64_t start = i;
    UChar32 c = 0;
    U8_NEXT(data, i, length, c);
    if (c >= 0) {
      ++out.valid;
      continue;
    }
    ++out.invalid;
    for (std::int64_t k = start; k < i; ++k) {
      out.c1 = out.c1 || (data[k] >= 0x80 && data[k] <= 0x9F);
      out.euro = out.euro || data[k] == 0xA4;
    }
  }
  return out;
}

// At least as many valid sequences beyond ASCII as invalid ones: a one-byte text almost never
// forms a valid UTF-8 sequence, while a UTF-8 text with a stray byte keeps most of its letters.
bool mostly_utf8(const Survey& survey) { return survey.valid > 0 && survey.valid >= survey.invalid; }

std::string_view one_byte_charset(const Survey& survey) {
  if (survey.c1) return "windows-1252";
  if (survey.euro) return "ISO-8859-15";
  return "ISO-8859-1";
}

}  // namespace

std::optional<ByteOrderMark> byte_order_mark(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return ByteOrderMark{"UTF-8", 3};
  if (bytes.starts_with(std::string_view("\xFF\xFE\x00\x00", 4))) return ByteOrderMark{"UTF-32LE", 4};
  if (bytes.starts_with(std::string_view("\x00\x00\xFE\xFF", 4))) return ByteOrderMark{"UTF-32BE", 4};
  if (bytes.starts_with("\xFF\xFE")) return ByteOrderMark{"UTF-16LE", 2};
  if (bytes.starts_with("\xFE\xFF")) return ByteOrderMark{"UTF-16BE", 2};
  return std::nullopt;
}

std::string_view guess(std::string_view bytes, bool markup) {
  const Survey all = survey(bytes);
  if (mostly_utf8(all)) return "UTF-8";
  if (const auto found = detected(bytes.substr(0, detector_sample), markup); found && found->starts_with("UTF-16")) {
    return *found;
  }
  return one_byte_charset(all);
}

std::optional<std::string> charset_for_label(std::string_view label) {
  while (!label.empty() && (label.front() == ' ' || label.front() == '\t' || label.front() == '\n' ||
                            label.front() == '\r' || label.front() == '\f')) {
    label.remove_prefix(1);
  }
  while (!label.empty() && (label.back() == ' ' || label.back() == '\t' || label.back() == '\n' ||
                            label.back() == '\r' || label.back() == '\f')) {
    label.remove_suffix(1);
  }
  if (label.empty() || label.size() > 64) return std::nullopt;
  const std::string lower = ascii_lower(label);
  // Browsers read these labels as windows-1252 (the WHATWG Encoding standard's table), and so
  // were the pages that carry them checked by their authors.
  static constexpr std::array<std::string_view, 13> windows_1252 = {
      "ansi_x3.4-1968", "ascii",    "cp819",      "csisolatin1", "ibm819",      "iso-8859-1", "iso-ir-100",
      "iso8859-1",      "iso88591", "iso_8859-1", "l1",          "latin1",      "us-ascii"};
  if (std::ranges::find(windows_1252, lower) != windows_1252.end() || lower.starts_with("iso_8859-1:")) {
    return "windows-1252";
  }
  // A page found to say UTF-16 by reading its bytes as ASCII is not UTF-16.
  if (lower == "utf-16" || lower == "utf-16le" || lower == "utf-16be" || lower == "unicode") return "UTF-8";
  if (lower == "x-user-defined") return "windows-1252";
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr converter(ucnv_open(lower.c_str(), &status));
  if (U_FAILURE(status) || !converter) return std::nullopt;
  status = U_ZERO_ERROR;
  const char* name = ucnv_getName(converter.get(), &status);
  if (U_FAILURE(status) || !name) return std::nullopt;
  return std::string(name);
}

std::expected<std::string, DocumentError> to_utf8(std::string_view bytes, std::string_view charset,
                                                  const std::stop_token& stop, std::uint64_t max_bytes) {
  std::string out;
  // One reservation for the most the text can become (pages never written cost no memory), so
  // that the text is never copied while it grows.
  out.reserve(static_cast<std::size_t>(std::min(utf8_bound(charset, bytes.size()), max_bytes)));
  Utf8Writer writer(out, stop, max_bytes);
  if (auto opened = writer.open(charset); !opened) return std::unexpected(std::move(opened.error()));
  if (auto converted = writer.convert(bytes); !converted) return std::unexpected(std::move(converted.error()));
  return out;
}

bool valid_utf8(std::string_view bytes) {
  // ASCII, most of any text, is passed eight bytes at a time.
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int64_t>(bytes.size());
  std::int64_t i = 0;
  while (i < length) {
    if (i + 8 <= length) {
      std::uint64_t word = 0;
      std::memcpy(&word, data + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (data[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(data, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::expected<std::string, DocumentError> decode_text(std::string bytes, const std::stop_token& stop,
                                                      std::uint64_t max_bytes, bool markup) {
  const auto mark = byte_order_mark(bytes);
  if (mark && mark->charset != "UTF-8") {
    return to_utf8(std::string_view(bytes).substr(mark->length), mark->charset, stop, max_bytes);
  }
  if (valid_utf8(bytes)) return bytes;
  // A UTF-8 mark says UTF-8 even before damaged text; the mark stays, as in valid text.
  if (mark) return to_utf8(bytes, "UTF-8", stop, max_bytes);
  return decode_unmarked(bytes, stop, max_bytes, markup);
}

std::expected<std::string, DocumentError> decode_unmarked(std::string_view whole, const std::stop_token& stop,
                                                          std::uint64_t max_bytes, bool markup) {
  const Survey all = survey(whole);
  if (!mostly_utf8(all)) {
    if (const auto found = detected(whole.substr(0, detector_sample), markup); found && found->starts_with("UTF-16")) {
      return to_utf8(whole, *found, stop, max_bytes);
    }
  }

  // Line by line: a line that is valid UTF-8 keeps its bytes, one that is mostly UTF-8 is read
  // as UTF-8 (its stray bytes lost), any other in the one-byte charset of the file. Lines of the
  // same reading are converted together, and lines of ASCII go with any of them.
  const std::string_view one_byte = one_byte_charset(all);
  std::string out;
  out.reserve(static_cast<std::size_t>(std::min(utf8_bound(one_byte, whole.size()), max_bytes)));
  Utf8Writer utf8(out, stop, max_bytes);
  Utf8Writer legacy(out, stop, max_bytes);
  if (auto opened = utf8.open("UTF-8"); !opened) return std::unexpected(std::move(opened.error()));
  if (auto opened = legacy.open(one_byte); !opened) return std::unexpected(std::move(opened.error()));
  enum class Reading { Any, Keep, Utf8, OneByte };
  Reading run = Reading::Any;
  std::size_t run_start = 0;
  const auto flush = [&](std::size_t end) -> std::expected<void, DocumentError> {
    const std::string_view piece = whole.substr(run_start, end - run_start);
    run_start = end;
    switch (run) {
      case Reading::Any:
      case Reading::Keep:
        return utf8.append(piece);
      case Reading::Utf8:
        return utf8.convert(piece);
      case Reading::OneByte:
        return legacy.convert(piece);
    }
    return {};
  };
  std::size_t line = 0;
  while (line < whole.size()) {
    const auto newline = whole.find('\n', line);
    const std::size_t line_end = newline == std::string_view::npos ? whole.size() : newline + 1;
    const Survey here = survey(whole.substr(line, line_end - line));
    const Reading reading = here.invalid == 0 ? (here.valid == 0 ? Reading::Any : Reading::Keep)
                            : mostly_utf8(here) ? Reading::Utf8
                                                        : Reading::OneByte;
    if (reading != Reading::Any && reading != run) {
      if (run != Reading::Any) {
        if (auto flushed = flush(line); !flushed) return std::unexpected(std::move(flushed.error()));
      }
      run = reading;
    }
    line = line_end;
  }
  if (auto flushed = flush(whole.size()); !flushed) return std::unexpected(std::move(flushed.error()));
  return out;
}

}  // namespace corvia::documents::encoding
