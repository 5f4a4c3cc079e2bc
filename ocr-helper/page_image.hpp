#pragma once
// A rendered page handed from the PDF binding to the recogniser without either knowing the
// other's library: 8-bit RGB rows, owned by whatever made them.

#include <cstddef>
#include <memory>

namespace corvia::ocr {

struct PageImage {
  std::shared_ptr<const void> owner;  // keeps `pixels` alive; reset to free the image
  const unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  int bytes_per_line = 0;
  int dots_per_inch = 0;  // the resolution it was drawn at
};

}  // namespace corvia::ocr
