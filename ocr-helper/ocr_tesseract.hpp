#pragma once
// The helper's only contact with tesseract: one recogniser per worker (an engine instance is
// not safe to share between threads), the LSTM engine with the Italian and English models and
// automatic page segmentation; it answers the text lines of an image with their boxes.
//
// tesseract is loaded when the first page needs recognition, not when the program starts: with
// its dependencies it is most of the program's start-up time, which a PDF with text layers
// should not pay, and loading it late is what lets the OpenMP limit below take effect.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "page_image.hpp"
#include "reading_order.hpp"

namespace corvia::ocr {

// Loads tesseract once per process with OpenMP limited to one thread per caller: tesseract runs
// parts of the LSTM engine on OpenMP teams of its own choosing, which on a pool of workers only
// fight over the processors. OpenMP reads OMP_THREAD_LIMIT when it is loaded, so the variable
// is set to 1 just before. Call it on the main thread before any worker starts (it changes the
// environment); later calls do nothing. Failure is reported by Recognizer::create.
void load_engine();

class Recognizer {
 public:
  // Loads the models ("ita+eng"); the error describes what could not be loaded.
  [[nodiscard]] static std::expected<Recognizer, std::string> create();

  Recognizer(Recognizer&&) noexcept;
  Recognizer& operator=(Recognizer&&) noexcept;
  ~Recognizer();

  // Recognises `image`, which it frees as soon as the engine holds its own copy. Lines with a
  // box normalised to the image (origin lower left); lines without text are left out. The
  // error is a description of what failed.
  [[nodiscard]] std::expected<std::vector<RecognizedLine>, std::string> recognize(PageImage image);

 private:
  struct Engine;
  explicit Recognizer(Engine* engine);
  Engine* engine_ = nullptr;  // a TessBaseAPI, owned
};

}  // namespace corvia::ocr
