#pragma once
// Bytes in a Windows code page to UTF-8, for the readers of legacy formats (rtf, doc), through
// ICU's converters (ICU is linked already). A code page ICU does not know is read as
// Windows-1252, the code page of Western European documents, so that text is never dropped.

#include <unicode/ucnv.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvia::documents::readers {

class CodePages {
 public:
  // Appends `bytes` of code page `code_page` (1252, 1251, 932, 10000 for Mac Roman…) as UTF-8.
  // A byte the code page does not map becomes U+FFFD.
  void append(std::string& out, int code_page, std::string_view bytes);

  // The code page of an RTF \fcharset (a font's character set), 0 when the set names none.
  static int of_charset(int charset);

 private:
  struct Closer {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
  };
  UConverter* converter(int code_page);
  std::unordered_map<int, std::unique_ptr<UConverter, Closer>> converters_;
  std::u16string units_;
};

}  // namespace corvia::documents::readers
