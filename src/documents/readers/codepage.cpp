#include "documents/readers/codepage.hpp"

#include <unicode/ustring.h>


namespace corvia::documents::readers {
namespace {

// ICU's name for a Windows code page number.
std::string icu_name(int code_page) {
  switch (code_page) {
    case 10000:
      return "macintosh";
    case 65001:
      return "UTF-8";
    case 20127:
      return "US-ASCII";
    case 28591:
      return "ISO-8859-1";
    case 28605:
      return "ISO-8859-15";
    default:
      break;
  }
  if (code_page >= 1250 && code_page <= 1258) return "windows-" + std::to_string(code_page);
  return "cp" + std::to_string(code_page);
}

}  // namespace

int CodePages::of_charset(int charset) {
  switch (charset) {
    case 0: return 1252;    // ANSI
    case 77: return 10000;  // Mac Roman
    case 128: return 932;   // Shift JIS
    case 129: return 949;   // Hangul
    case 134: return 936;   // GB2312
    case 136: return 950;   // Big5
    case 161: return 1253;  // Greek
    case 162: return 1254;  // Turkish
    case 163: return 1258;  // Vietnamese
    case 177: return 1255;  // Hebrew
    case 178: return 1256;  // Arabic
    case 186: return 1257;  // Baltic
    case 204: return 1251;  // Cyrillic
    case 222: return 874;   // Thai
    case 238: return 1250;  // Eastern European
    case 254: return 437;   // PC 437
    case 255: return 850;   // OEM
    default: return 0;      // 1 (default), 2 (symbol) and the rest: the document's code page
  }
}

UConverter* CodePages::converter(int code_page) {
  // A code page ICU does not know is remembered as such (nullptr) and read as Windows-1252.
  const auto fallback = [&]() { return code_page == 1252 ? nullptr : converter(1252); };
  if (const auto found = converters_.find(code_page); found != converters_.end()) {
    return found->second ? found->second.get() : fallback();
  }
  UErrorCode status = U_ZERO_ERROR;
  UConverter* opened = ucnv_open(icu_name(code_page).c_str(), &status);
  if (U_FAILURE(status) && opened != nullptr) {
    ucnv_close(opened);
    opened = nullptr;
  }
  converters_.emplace(code_page, std::unique_ptr<UConverter, Closer>(opened));
  return opened != nullptr ? opened : fallback();
}

void CodePages::append(std::string& out, int code_page, std::string_view bytes) {
  if (bytes.empty()) return;
  // ASCII is ASCII in every code page these documents use; most text never reaches ICU.
  bool ascii = true;
  for (const char c : bytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii && code_page != 932 && code_page != 936 && code_page != 949 && code_page != 950) {
    out += bytes;
    return;
  }
  UConverter* conv = converter(code_page);
  if (conv == nullptr) {
    // Not even Windows-1252 opened (an ICU without its data): ASCII kept, the rest U+FFFD.
    for (const char c : bytes) {
      if (static_cast<unsigned char>(c) < 0x80) out += c;
      else out += "\xEF\xBF\xBD";
    }
    return;
  }
  ucnv_reset(conv);
  units_.resize(bytes.size() * 2 + 2);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = ucnv_toUChars(conv, units_.data(), static_cast<int32_t>(units_.size()), bytes.data(),
                                       static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return;
  const std::size_t start = out.size();
  out.resize(start + static_cast<std::size_t>(length) * 3);
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data() + start, length * 3, &written, units_.data(), length, 0xFFFD, nullptr, &status);
  out.resize(U_SUCCESS(status) ? start + static_cast<std::size_t>(written) : start);
}

}  // namespace corvia::documents::readers
