#pragma once
// The helper's only contact with tesseract: one recogniser per worker (an engine instance is
// not safe to share between threads), the LSTM engine with the Italian and English models and
// automatic page segmentation; it answers the text lines of an image with their boxes.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "page_image.hpp"
#include "reading_order.hpp"

namespace tesseract {
class TessBaseAPI;
}

namespace corvia::ocr {

// tesseract runs parts of the LSTM engine on an OpenMP team of its own choosing, which on a
// pool of workers only fights over the processors; OpenMP reads its limit once, when it loads,
// so the program restarts itself with OMP_THREAD_LIMIT=1 before anything else (see main).
inline constexpr const char* omp_limit_variable = "OMP_THREAD_LIMIT";

class Recognizer {
 public:
  // Loads the models ("ita+eng"); the error describes what tesseract could not load.
  [[nodiscard]] static std::expected<Recognizer, std::string> create();

  Recognizer(Recognizer&&) noexcept;
  Recognizer& operator=(Recognizer&&) noexcept;
  ~Recognizer();

  // Recognises `image`, which it frees as soon as the engine holds its own copy. Lines with a
  // box normalised to the image (origin lower left); lines without text are left out. The
  // error is a description of what failed.
  [[nodiscard]] std::expected<std::vector<RecognizedLine>, std::string> recognize(PageImage image);

 private:
  explicit Recognizer(std::unique_ptr<tesseract::TessBaseAPI> api);
  std::unique_ptr<tesseract::TessBaseAPI> api_;
};

}  // namespace corvia::ocr
