/*
 * Binds the recogniser to tesseract's C interface, which is loaded at run time. tesseract_library
 * opens the shared library once, resolves every entry point into a Tesseract table and silences
 * leptonica, and every other function calls through that table. Recognizer owns one TessBaseAPI
 * inside a heap-allocated Engine: create initialises it with the ita+eng LSTM models, recognize
 * gives it one page image and collects the text lines with their boxes, and the destructor ends
 * and deletes it. Whether the library is usable is settled by the first call to tesseract_library,
 * and create reports that error.
 */
#include "ocr_tesseract.hpp"

#include <dlfcn.h>
#include <tesseract/capi.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#ifndef CORVIA_TESSERACT_LIBRARY
// This is the default library name, which the build can replace; dlopen searches the usual library
// path for it.
#define CORVIA_TESSERACT_LIBRARY "libtesseract.so.5"
#endif

namespace corvia::ocr {

namespace {

// The entry points of tesseract's C interface (a thin layer over TessBaseAPI and its
// iterators), taken from the library once it is loaded.
struct Tesseract {
// Each field has the exact pointer type of the function declared in capi.h, so calls through the
// table are type-checked against the header while the symbol itself is resolved only by dlsym.
#define CORVIA_TESS_FUNCTION(name) decltype(&::name) name = nullptr;
  CORVIA_TESS_FUNCTION(TessBaseAPICreate)
  CORVIA_TESS_FUNCTION(TessBaseAPIDelete)
  CORVIA_TESS_FUNCTION(TessBaseAPISetVariable)
  CORVIA_TESS_FUNCTION(TessBaseAPIInit2)
  CORVIA_TESS_FUNCTION(TessBaseAPISetPageSegMode)
  CORVIA_TESS_FUNCTION(TessBaseAPISetImage)
  CORVIA_TESS_FUNCTION(TessBaseAPISetSourceResolution)
  CORVIA_TESS_FUNCTION(TessBaseAPIRecognize)
  CORVIA_TESS_FUNCTION(TessBaseAPIGetIterator)
  CORVIA_TESS_FUNCTION(TessBaseAPIClear)
  CORVIA_TESS_FUNCTION(TessBaseAPIEnd)
  CORVIA_TESS_FUNCTION(TessResultIteratorDelete)
  CORVIA_TESS_FUNCTION(TessResultIteratorGetPageIteratorConst)
  CORVIA_TESS_FUNCTION(TessResultIteratorNext)
  CORVIA_TESS_FUNCTION(TessResultIteratorGetUTF8Text)
  CORVIA_TESS_FUNCTION(TessPageIteratorBoundingBox)
  CORVIA_TESS_FUNCTION(TessDeleteText)
#undef CORVIA_TESS_FUNCTION
  std::string error;  // empty when every entry point was found
};

const Tesseract& tesseract_library() {
  // This function-local static is initialised once, and the initialisation is thread-safe. A
  // failure is stored in `error` and never retried, so every later call sees the same outcome.
  static const Tesseract library = [] {
    Tesseract t;
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    // RTLD_NOW resolves all of the library's symbols during this call, so unresolved dependencies
    // make dlopen fail here rather than in the middle of recognition.
    void* handle = ::dlopen(CORVIA_TESSERACT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      // dlerror describes the dlopen failure; when it gives nothing, the message names the library
      // instead.
      t.error = "tesseract non disponibile: " + std::string(why ? why : CORVIA_TESSERACT_LIBRARY);
      return t;
    }
    bool complete = true;
    // Casts dlsym's result to the field's own pointer type. A missing symbol makes `complete`
    // false, but the remaining names are still looked up.
    const auto find = [&](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
      complete = complete && function != nullptr;
    };
#define CORVIA_TESS_FIND(name) find(t.name, #name);
    CORVIA_TESS_FIND(TessBaseAPICreate)
    CORVIA_TESS_FIND(TessBaseAPIDelete)
    CORVIA_TESS_FIND(TessBaseAPISetVariable)
    CORVIA_TESS_FIND(TessBaseAPIInit2)
    CORVIA_TESS_FIND(TessBaseAPISetPageSegMode)
    CORVIA_TESS_FIND(TessBaseAPISetImage)
    CORVIA_TESS_FIND(TessBaseAPISetSourceResolution)
    CORVIA_TESS_FIND(TessBaseAPIRecognize)
    CORVIA_TESS_FIND(TessBaseAPIGetIterator)
    CORVIA_TESS_FIND(TessBaseAPIClear)
    CORVIA_TESS_FIND(TessBaseAPIEnd)
    CORVIA_TESS_FIND(TessResultIteratorDelete)
    CORVIA_TESS_FIND(TessResultIteratorGetPageIteratorConst)
    CORVIA_TESS_FIND(TessResultIteratorNext)
    CORVIA_TESS_FIND(TessResultIteratorGetUTF8Text)
    CORVIA_TESS_FIND(TessPageIteratorBoundingBox)
    CORVIA_TESS_FIND(TessDeleteText)
#undef CORVIA_TESS_FIND
    if (!complete) {
      t.error = "tesseract non disponibile: interfaccia incompleta in " CORVIA_TESSERACT_LIBRARY;
      return t;
    }
    // leptonica (loaded with tesseract) prints notes and warnings on standard error, which is
    // the helper's answer to the application: they go nowhere instead. 0 is L_SEVERITY_ALL,
    // 6 L_SEVERITY_NONE.
    using SetSeverity = int (*)(int);
    // This symbol is optional. When it is not found, the messages stay on and loading still
    // succeeds.
    if (const auto set_severity = reinterpret_cast<SetSeverity>(::dlsym(handle, "setMsgSeverity"))) {
      set_severity(6);
    }
    return t;  // the library stays loaded for the life of the process
  }();
  return library;
}

}  // namespace

struct Recognizer::Engine {
  TessBaseAPI* api = nullptr;
};

void load_engine() { (void)tesseract_library(); }

Recognizer::Recognizer(Engine* engine) : engine_(engine) {}
Recognizer::Recognizer(Recognizer&& other) noexcept : engine_(std::exchange(other.engine_, nullptr)) {}
Recognizer& Recognizer::operator=(Recognizer&& other) noexcept {
  if (this != &other) {
    // The temporary `gone` takes this object's old engine and is destroyed at the end of the
    // block, which ends that engine. This object takes other's engine, and other is left empty.
    Recognizer gone(std::exchange(engine_, std::exchange(other.engine_, nullptr)));
  }
  return *this;
}
Recognizer::~Recognizer() {
  // Moved-from recognisers hold nullptr and have nothing to release.
  if (engine_ == nullptr) return;
  const auto& t = tesseract_library();
  t.TessBaseAPIEnd(engine_->api);
  t.TessBaseAPIDelete(engine_->api);
  delete engine_;
}

std::expected<Recognizer, std::string> Recognizer::create() {
  const auto& t = tesseract_library();
  if (!t.error.empty()) return std::unexpected(t.error);
  TessBaseAPI* api = t.TessBaseAPICreate();
  if (api == nullptr) return std::unexpected("memoria esaurita caricando tesseract");
  // The api is wrapped at once, so the early return after a failed Init2 below destroys the
  // Recognizer, which ends and deletes the api.
  Recognizer recognizer(new Engine{api});
  // Its own notes (a missing model, a guessed resolution) would land on standard error too.
  t.TessBaseAPISetVariable(api, "debug_file", "/dev/null");
  // A null data path leaves tesseract to find its models in its default location. A nonzero result
  // means the models could not be loaded.
  if (t.TessBaseAPIInit2(api, nullptr, "ita+eng", tesseract::OEM_LSTM_ONLY) != 0) {
    return std::unexpected("tesseract non carica i modelli ita+eng");
  }
  t.TessBaseAPISetPageSegMode(api, tesseract::PSM_AUTO);
  return recognizer;
}

std::expected<std::vector<RecognizedLine>, std::string> Recognizer::recognize(PageImage image) {
  const auto& t = tesseract_library();
  TessBaseAPI* api = engine_->api;
  // Runs TessBaseAPIClear on every way out, including the error returns and the bad_alloc path. A
  // reused recogniser therefore starts each page without the previous one's image or results.
  struct ClearAfter {
    const Tesseract& t;
    TessBaseAPI* api;
    ~ClearAfter() { t.TessBaseAPIClear(api); }  // the page's results go with the page
  } clear_after{t, api};
  try {
    const int width = image.width;
    const int height = image.height;
    const int dpi = image.dots_per_inch;
    if (width <= 0 || height <= 0 || image.pixels == nullptr) return std::unexpected("immagine vuota");
    // 3 is bytes per pixel for the 8-bit RGB rows. bytes_per_line allows the rows to carry
    // padding.
    t.TessBaseAPISetImage(api, image.pixels, width, height, 3, image.bytes_per_line);
    image.owner.reset();  // the engine copied the pixels
    // Telling the engine the resolution the page was drawn at spares its guess.
    if (dpi > 0) t.TessBaseAPISetSourceResolution(api, dpi);
    if (const int status = t.TessBaseAPIRecognize(api, nullptr); status != 0) {
      return std::unexpected("tesseract ha restituito " + std::to_string(status));
    }
    std::vector<RecognizedLine> lines;
    const std::unique_ptr<TessResultIterator, decltype(t.TessResultIteratorDelete)> it(
        t.TessBaseAPIGetIterator(api), t.TessResultIteratorDelete);
    if (!it) return lines;  // nothing found on the page
    do {
      char* text = t.TessResultIteratorGetUTF8Text(it.get(), tesseract::RIL_TEXTLINE);
      // A `continue` in a do-while jumps to the loop condition, so the iterator still moves on to
      // the next line.
      if (text == nullptr) continue;  // no candidate for this line
      const std::unique_ptr<char, decltype(t.TessDeleteText)> owned(text, t.TessDeleteText);
      int left = 0, top = 0, right = 0, bottom = 0;
      // A line without a box is dropped; `owned` still frees its text.
      if (!t.TessPageIteratorBoundingBox(t.TessResultIteratorGetPageIteratorConst(it.get()), tesseract::RIL_TEXTLINE, &left,
                                         &top, &right, &bottom)) {
        continue;
      }
      // Passes the pixel box with the image's width and height, from which normalized_line derives
      // the line's box relative to the image.
      lines.push_back(normalized_line(left, top, right, bottom, width, height, text));
    } while (t.TessResultIteratorNext(it.get(), tesseract::RIL_TEXTLINE));
    return lines;
  } catch (const std::bad_alloc&) {
    return std::unexpected("memoria esaurita");
  }
}

}  // namespace corvia::ocr
