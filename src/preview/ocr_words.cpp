#include "preview/ocr_words.hpp"

#include <charconv>
#include <system_error>

#include "documents/pdf.hpp"
#include "preview/pdf_page.hpp"
#include "system/process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace corvia::preview {
namespace {

std::vector<std::string_view> split(std::string_view line, char separator) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto end = line.find(separator, start);
    out.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::optional<long long> number(std::string_view field) {
  long long value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// The cache file's version: a file of another shape is recognised again rather than misread.
constexpr int kCacheVersion = 1;

}  // namespace

std::vector<PageWord> words_from_tsv(std::string_view tsv) {
  // Columns: level page_num block_num par_num line_num word_num left top width height conf text
  struct Raw {
    long long left, top, width, height;
    std::string text;
  };
  std::vector<Raw> raw;
  double page_width = 0;
  double page_height = 0;
  std::size_t start = 0;
  while (start < tsv.size()) {
    auto end = tsv.find('\n', start);
    if (end == std::string_view::npos) end = tsv.size();
    std::string_view line = tsv.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto fields = split(line, '\t');
    if (fields.size() < 12) continue;
    const auto level = number(fields[0]);
    const auto left = number(fields[6]);
    const auto top = number(fields[7]);
    const auto width = number(fields[8]);
    const auto height = number(fields[9]);
    if (!level || !left || !top || !width || !height) continue;
    if (*level == 1 && page_width == 0) {
      page_width = static_cast<double>(*left + *width);
      page_height = static_cast<double>(*top + *height);
    } else if (*level == 5) {
      std::string word(fields[11]);
      if (!text::is_valid_utf8(word)) word = text::lossy_utf8(word);
      if (text::trim(word).empty()) continue;
      raw.push_back({*left, *top, *width, *height, std::move(word)});
    }
  }
  std::vector<PageWord> words;
  if (!(page_width > 0) || !(page_height > 0)) return words;
  auto fraction = [](double v, double size) { return std::clamp(v / size, 0.0, 1.0); };
  for (auto& r : raw) {
    words.push_back({std::move(r.text),
                     Box{fraction(static_cast<double>(r.left), page_width),
                         fraction(static_cast<double>(r.top), page_height),
                         fraction(static_cast<double>(r.left + r.width), page_width),
                         fraction(static_cast<double>(r.top + r.height), page_height)}});
  }
  return words;
}

std::filesystem::path ocr_cache_path(const std::filesystem::path& wiki_folder, std::int64_t document_id, int page) {
  return wiki_folder / ".corvia" / "ocr-boxes" / (std::to_string(document_id) + "-" + std::to_string(page) + ".json");
}

std::optional<std::vector<PageWord>> read_cached_words(const std::filesystem::path& cache_file,
                                                       std::string_view hash) {
  auto bytes = files::read_whole(cache_file);
  if (!bytes) return std::nullopt;
  const Json value = Json::parse(*bytes, nullptr, false);
  if (!value.is_object() || value.value("version", 0) != kCacheVersion) return std::nullopt;
  const auto kept_hash = value.find("hash");
  const auto list = value.find("words");
  if (kept_hash == value.end() || !kept_hash->is_string() || *kept_hash != hash) return std::nullopt;
  if (list == value.end() || !list->is_array()) return std::nullopt;
  std::vector<PageWord> words;
  for (const auto& item : *list) {
    if (!item.is_array() || item.size() != 5 || !item[0].is_string()) return std::nullopt;
    for (int k = 1; k < 5; ++k) {
      if (!item[k].is_number()) return std::nullopt;
    }
    words.push_back({item[0].get<std::string>(),
                     Box{item[1].get<double>(), item[2].get<double>(), item[3].get<double>(), item[4].get<double>()}});
  }
  return words;
}

std::expected<void, std::error_code> write_cached_words(const std::filesystem::path& cache_file,
                                                        std::string_view hash, const std::vector<PageWord>& words) {
  if (auto made = files::create_private_folders(cache_file.parent_path()); !made) return std::unexpected(made.error());
  Json list = Json::array();
  for (const auto& word : words) {
    list.push_back(Json::array({word.text, word.box.x0, word.box.y0, word.box.x1, word.box.y1}));
  }
  Json value = Json::object();
  value["version"] = kCacheVersion;
  value["hash"] = std::string(hash);
  value["words"] = std::move(list);
  return files::write_whole(cache_file, value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::expected<std::vector<PageWord>, std::string> recognize_page_words(const std::filesystem::path& pdf, int page,
                                                                       const std::filesystem::path& work_image,
                                                                       const Recognition& recognition) {
  std::filesystem::path program = recognition.tesseract;
  if (program.empty()) {
    auto found = documents::command_path("tesseract");
    if (!found) return std::unexpected(std::string("tesseract non è installato: la pagina non può essere riconosciuta"));
    program = *found;
  }
  auto drawn = render_pdf_page(pdf, page, kRecognitionScale);
  if (!drawn) return std::unexpected(drawn.error());
  // A grey PGM: tesseract reads grey anyway, and the file costs no compression. Writing the
  // page as PNG instead took about 0.3 s of the 1.6 s of processor a first preview of a
  // scanned page costs (bench-preview).
  std::string pgm = "P5\n" + std::to_string(drawn->width) + " " + std::to_string(drawn->height) + "\n255\n";
  const std::size_t header = pgm.size();
  pgm.resize(header + static_cast<std::size_t>(drawn->width) * static_cast<std::size_t>(drawn->height));
  for (int y = 0; y < drawn->height; ++y) {
    const unsigned char* row = drawn->pixels.data() + static_cast<std::size_t>(y) * drawn->stride;
    char* out = pgm.data() + header + static_cast<std::size_t>(y) * static_cast<std::size_t>(drawn->width);
    for (int x = 0; x < drawn->width; ++x) {
      const unsigned char* p = row + static_cast<std::size_t>(x) * 3;
      out[x] = static_cast<char>((299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000);
    }
  }
  std::vector<unsigned char>().swap(drawn->pixels);  // freed before tesseract takes its own memory
  if (auto made = files::create_private_folders(work_image.parent_path()); !made) {
    return std::unexpected("immagine della pagina non scritta: " + made.error().message());
  }
  if (auto written = files::write_whole(work_image, pgm); !written) {
    return std::unexpected("immagine della pagina non scritta: " + written.error().message());
  }
  struct Remove {
    std::filesystem::path path;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } remove{work_image};
  system::ProcessOptions options;
  options.time_limit = recognition.time_limit;
  options.output_limit = 64u << 20;
  // One page is too little work for tesseract's OpenMP team: on a busy machine its threads
  // wait for each other spinning. Measured here on page 150 of the benchmark's scan, load
  // average 10 on two cores: 0.8 s of processor and 1.8 s of waiting with one thread, 24 s
  // of processor and 51 s of waiting with two.
  options.extra_environment = {"OMP_THREAD_LIMIT=1"};
  auto run = system::run_process(program.string(),
                                 {work_image.string(), "stdout", "-l", "ita+eng", "--psm", "3", "tsv"}, options);
  if (!run) return std::unexpected("tesseract non si avvia: " + run.error().message());
  if (!run->succeeded()) {
    return std::unexpected("tesseract non ha riconosciuto la pagina: " + text::trim(text::lossy_utf8(run->standard_error)));
  }
  return words_from_tsv(run->standard_output);
}

}  // namespace corvia::preview
