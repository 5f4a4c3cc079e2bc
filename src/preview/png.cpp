/*
 * Converts between RgbImage and PNG bytes with libpng. encode_png uses the low-level write API:
 * on_write appends each piece of output to a WriteState string, and on_error stores libpng's
 * message before jumping back to the setjmp in encode_png. decode_png uses libpng's simplified
 * png_image API, which reads from memory and converts to 8-bit RGB by itself. Encoding refuses an
 * empty or short pixel buffer, and decoding refuses an image above kMaxPagePixels before it
 * allocates.
 */
#include "preview/png.hpp"

#include <png.h>

#include <cstring>
#include <memory>

namespace corvia::preview {
namespace {

// out collects the encoded bytes; error receives libpng's fatal message, which encode_png returns
// after the jump back.
struct WriteState {
  std::string out;
  std::string error;
};

// libpng calls this with each piece of output; the io pointer is the WriteState given to
// png_set_write_fn.
void on_write(png_structp png, png_bytep data, png_size_t size) {
  static_cast<WriteState*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), size);
}
// The output goes to memory, so there is nothing to flush.
void on_flush(png_structp) {}

// libpng reports a fatal error by longjmp from this handler back to the setjmp of the call;
// nothing with a destructor may live between the two, hence the plain structs.
void on_error(png_structp png, png_const_charp message) {
  // The error pointer is &state.error, as passed to png_create_write_struct.
  auto* error = static_cast<std::string*>(png_get_error_ptr(png));
  if (error) *error = message ? message : "errore PNG";
  // Does not return: control resumes at the setjmp in encode_png with a nonzero value.
  png_longjmp(png, 1);
}
// Warnings are not fatal and are discarded.
void on_warning(png_structp, png_const_charp) {}

}  // namespace

std::expected<std::string, std::string> encode_png(const RgbImage& image) {
  // Refuses a buffer too short for height rows of stride bytes, because each row below is read at
  // y×stride.
  if (image.width <= 0 || image.height <= 0 || image.pixels.size() < image.stride * image.height) {
    return std::unexpected(std::string("immagine vuota"));
  }
  WriteState state;
  // Only a starting capacity; the string still grows past it if the PNG is larger.
  state.out.reserve(image.pixels.size() / 4);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state.error, on_error, on_warning);
  if (!png) return std::unexpected(std::string("memoria insufficiente per il PNG"));
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::unexpected(std::string("memoria insufficiente per il PNG"));
  }
  // setjmp returns 0 on the first pass. A nonzero return means on_error jumped here, so both
  // structs are freed before its message is returned.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected(state.error);
  }
  png_set_write_fn(png, &state, on_write, on_flush);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  // 8 bits per channel, RGB, no interlacing: each row is width×3 bytes, matching the rows written
  // below.
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  for (int y = 0; y < image.height; ++y) {
    // The cast only matches png_write_row's non-const parameter type.
    png_write_row(png, const_cast<png_bytep>(image.pixels.data() + static_cast<std::size_t>(y) * image.stride));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::move(state.out);
}

std::expected<RgbImage, std::string> decode_png(std::string_view bytes) {
  png_image reader;
  // The simplified API needs a zeroed struct with its version set before any read.
  std::memset(&reader, 0, sizeof reader);
  reader.version = PNG_IMAGE_VERSION;
  // Reads only the header. On failure, reader.message holds libpng's text.
  if (!png_image_begin_read_from_memory(&reader, bytes.data(), bytes.size())) {
    return std::unexpected(std::string(reader.message));
  }
  // Asking for PNG_FORMAT_RGB makes the finishing read convert any colour type and depth to 8-bit
  // RGB.
  reader.format = PNG_FORMAT_RGB;
  RgbImage image;
  image.width = static_cast<int>(reader.width);
  image.height = static_cast<int>(reader.height);
  image.stride = static_cast<std::size_t>(image.width) * 3;
  // Checked before allocating. The sides are multiplied in 64 bits so the product cannot wrap.
  if (static_cast<std::uint64_t>(reader.width) * reader.height > kMaxPagePixels) {
    png_image_free(&reader);
    return std::unexpected(std::string("immagine troppo grande"));
  }
  image.pixels.resize(PNG_IMAGE_SIZE(reader));
  // A row stride of 0 asks for packed rows, the same layout as image.stride; no background or
  // colormap is given.
  if (!png_image_finish_read(&reader, nullptr, image.pixels.data(), 0, nullptr)) {
    png_image_free(&reader);
    return std::unexpected(std::string(reader.message));
  }
  return image;
}

}  // namespace corvia::preview
