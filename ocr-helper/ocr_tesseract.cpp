#include "ocr_tesseract.hpp"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <mutex>
#include <new>

namespace corvia::ocr {

namespace {

// tesseract and leptonica print notes and warnings on standard error, which is the helper's
// answer to the application: they go nowhere instead.
void quiet_engine() {
  static std::once_flag once;
  std::call_once(once, [] { setMsgSeverity(L_SEVERITY_NONE); });
}

struct DeleteText {
  void operator()(char* text) const { delete[] text; }
};

}  // namespace

Recognizer::Recognizer(std::unique_ptr<tesseract::TessBaseAPI> api) : api_(std::move(api)) {}
Recognizer::Recognizer(Recognizer&&) noexcept = default;
Recognizer& Recognizer::operator=(Recognizer&&) noexcept = default;
Recognizer::~Recognizer() {
  if (api_) api_->End();
}

std::expected<Recognizer, std::string> Recognizer::create() {
  quiet_engine();
  try {
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    api->SetVariable("debug_file", "/dev/null");
    if (api->Init(nullptr, "ita+eng", tesseract::OEM_LSTM_ONLY) != 0) {
      return std::unexpected("tesseract non carica i modelli ita+eng");
    }
    api->SetPageSegMode(tesseract::PSM_AUTO);
    return Recognizer(std::move(api));
  } catch (const std::bad_alloc&) {
    return std::unexpected("memoria esaurita caricando tesseract");
  }
}

std::expected<std::vector<RecognizedLine>, std::string> Recognizer::recognize(PageImage image) {
  try {
    const int width = image.width;
    const int height = image.height;
    const int dpi = image.dots_per_inch;
    if (width <= 0 || height <= 0 || image.pixels == nullptr) return std::unexpected("immagine vuota");
    api_->SetImage(image.pixels, width, height, 3, image.bytes_per_line);
    image.owner.reset();  // the engine copied the pixels
    // Telling the engine the resolution the page was drawn at spares its guess (and its warning
    // about a missing resolution).
    if (dpi > 0) api_->SetSourceResolution(dpi);
    if (const int status = api_->Recognize(nullptr); status != 0) {
      api_->Clear();
      return std::unexpected("tesseract ha restituito " + std::to_string(status));
    }
    std::vector<RecognizedLine> lines;
    const std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
    if (it) {
      it->Begin();
      do {
        if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
        const std::unique_ptr<char, DeleteText> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        if (!text) continue;  // no candidate for this line
        int left = 0, top = 0, right = 0, bottom = 0;
        if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) continue;
        lines.push_back(normalized_line(left, top, right, bottom, width, height, text.get()));
      } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    api_->Clear();
    return lines;
  } catch (const std::bad_alloc&) {
    api_->Clear();
    return std::unexpected("memoria esaurita");
  }
}

}  // namespace corvia::ocr
