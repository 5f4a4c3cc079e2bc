#include "documents/pdf.hpp"

#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "documents/expansion_limits.hpp"
#include "documents/extract.hpp"
#include "documents/pdf_poppler.hpp"
#include "system/process.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace corvia::documents {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view no_ocr_engine = "PDF scansionato senza testo; motore OCR non disponibile";
constexpr std::string_view invalid_answer = "risposta OCR non valida: ";

// What a program of the chain may print: the file's text bound and a quarter more, for the
// helper's JSON (quotes, escapes and each page's {"page":N,"text":…}) and for pdftotext's
// layout spaces, which normalize folds away. A PDF's text streams are compressed 10 to 50
// times, so the bound, not the file's size, is what keeps a small PDF from filling memory: the
// program is killed as soon as its output passes it.
std::size_t program_output_limit(std::uint64_t text_limit) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(text_limit + text_limit / 4, system::default_output_limit));
}

DocumentError text_over_bound(std::uint64_t text_limit) {
  return DocumentError::expands_too_much(limits::text_over(text_limit));
}

// The text of every page together within the bound, once folded.
std::expected<PdfExtraction, DocumentError> within_bound(PdfExtraction extraction, std::uint64_t text_limit) {
  std::uint64_t total = 0;
  for (const auto& page : extraction.pages) total += page.text.size();
  if (total > text_limit) return std::unexpected(text_over_bound(text_limit));
  return extraction;
}

// normalize wants valid UTF-8; outside programs promise it but do not always keep that promise.
std::string fold(std::string_view bytes) {
  return text::is_valid_utf8(bytes) ? normalize(bytes) : normalize(text::lossy_utf8(bytes));
}

// What a program that failed said about it: its standard error as text, trimmed (possibly empty).
std::string failure_text(const system::ProcessResult& run) {
  return text::trim(text::lossy_utf8(run.standard_error));
}

// Runs one program of the chain with standard input closed and both outputs kept. The error
// is already the file's: PdfFailed with the system's text when it cannot be started, or
// stopped() once the caller asked to stop (the stop token has killed the child by then).
// Whether the program succeeded is left to the caller, which treats it differently per step.
std::expected<system::ProcessResult, DocumentError> run_program(const fs::path& program,
                                                                const std::vector<std::string>& arguments,
                                                                const std::stop_token& stop, std::uint64_t text_limit,
                                                                system::ProcessOptions options = {}) {
  if (stop.stop_requested()) return std::unexpected(DocumentError::stopped());
  // Output captured, standard input closed.
  options.stop = stop;
  options.output_limit = std::min(options.output_limit, program_output_limit(text_limit));
  // A bare name would be looked up in PATH by the spawn; the file checked is the one to run.
  const std::string file = program.has_parent_path() ? program.string() : "./" + program.string();
  auto run = system::run_process(file, arguments, options);
  if (stop.stop_requested()) return std::unexpected(DocumentError::stopped());
  if (!run && run.error() == system::ProcessErrc::output_too_large) return std::unexpected(text_over_bound(text_limit));
  if (!run) return std::unexpected(DocumentError::pdf_failed(run.error().message()));
  return std::move(*run);
}

// A fresh folder that is removed, with whatever is in it, when the owner goes out of scope:
// on success, on every error, on a stop request and when an exception passes through.
class TempFolder {
 public:
  static std::expected<TempFolder, std::error_code> make(const fs::path& root) {
    std::error_code error;
    const fs::path base = root.empty() ? fs::temp_directory_path(error) : root;
    if (error) return std::unexpected(error);
    // The owner's process id in the name lets a later start tell a folder left by a process
    // that is gone (killed before it could remove it) from one still in use.
    std::string pattern = (base / (std::string(temp_folder_prefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
    return TempFolder(fs::path(std::move(pattern)));
  }
  TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFolder& operator=(TempFolder&&) = delete;
  TempFolder(const TempFolder&) = delete;
  ~TempFolder() {
    if (path_.empty()) return;
    try {
      std::error_code ignored;  // nothing to report it to; the folder is in the temp area
      fs::remove_all(path_, ignored);
    } catch (...) {
    }
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  explicit TempFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The JSON reader's description without its internal tag ("[json.exception.parse_error.101] ").
std::string reader_text(const std::exception& e) {
  const std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (const auto end = what.find("] "); end != std::string_view::npos) return std::string(what.substr(end + 2));
  }
  return std::string(what);
}

std::string shape_error(std::string_view where, std::string_view problem) {
  return std::string(where) + ": " + std::string(problem);
}

#ifdef __APPLE__
std::optional<fs::path> running_executable() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  std::error_code error;
  fs::path path = fs::canonical(buffer.c_str(), error);
  if (error) return std::nullopt;
  return path;
}
#else
std::optional<fs::path> running_executable() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error || !path.is_absolute()) return std::nullopt;
  return path;
}
#endif

// Nothing thrown leaves the reader: a failed allocation (a huge answer) fails the file.
template <class Step>
std::expected<PdfExtraction, DocumentError> guarded(Step&& step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return std::unexpected(DocumentError::pdf_failed("memoria insufficiente"));
  } catch (const std::exception& e) {
    return std::unexpected(DocumentError::pdf_failed(e.what()));
  }
}

// A socket pair whose two ends close with it.
struct SocketPair {
  int ours = -1;
  int theirs = -1;
  static std::expected<SocketPair, DocumentError> make() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return std::unexpected(DocumentError::pdf_failed(std::error_code(errno, std::generic_category()).message()));
    }
    return SocketPair{ends[0], ends[1]};
  }
  SocketPair(int a, int b) : ours(a), theirs(b) {}
  SocketPair(SocketPair&& other) noexcept
      : ours(std::exchange(other.ours, -1)), theirs(std::exchange(other.theirs, -1)) {}
  SocketPair& operator=(SocketPair&&) = delete;
  ~SocketPair() {
    if (ours >= 0) ::close(ours);
    if (theirs >= 0) ::close(theirs);
  }
};

// Reads the helper's page reports on a thread of its own while the helper runs, and passes
// each line on. finish() (or the destructor) is called once the helper has ended: what it
// wrote is all in the socket by then, so the thread reads what is left and returns.
class ReportListener {
 public:
  ReportListener(int fd, std::shared_ptr<PageProgress> progress)
      : thread_([fd, progress = std::move(progress)](std::stop_token ending) {
#ifdef __linux__
          ::pthread_setname_np(::pthread_self(), "pagine");
#endif
          std::string pending;
          char buffer[4096];
          for (;;) {
            const bool last_round = ending.stop_requested();
            if (!last_round) {
              pollfd p{fd, POLLIN, 0};
              if (::poll(&p, 1, 50) <= 0) continue;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, last_round ? MSG_DONTWAIT : 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the helper's end is closed, or nothing more is waiting
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
              relay_page_report(std::string_view(pending).substr(start, end - start), *progress);
            }
            pending.erase(0, start);
            // A helper that prints no line feed must not make us hold its output without bound.
            if (pending.size() > 256) pending.clear();
          }
        }) {}
  void finish() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  ~ReportListener() { finish(); }

 private:
  std::jthread thread_;
};

// Runs the helper; with a lender, a thread of ours lends it tokens over a socket pair for as
// long as it runs, and takes back whatever it still holds when it ends (killed included).
// With `progress`, another socket pair carries its page reports to a thread that passes them on.
std::expected<system::ProcessResult, DocumentError> run_helper(const fs::path& helper, const fs::path& path,
                                                               const std::stop_token& stop,
                                                               const std::shared_ptr<TokenLender>& lender,
                                                               const std::shared_ptr<PageProgress>& progress,
                                                               std::uint64_t text_limit) {
  system::ProcessOptions options;
  options.extra_environment.push_back(std::string(helper_parent_variable) + "=" + std::to_string(::getpid()));
  std::optional<SocketPair> reports;
  std::optional<ReportListener> listener;
  if (progress != nullptr) {
    auto made = SocketPair::make();
    if (!made) return std::unexpected(std::move(made.error()));
    reports.emplace(std::move(*made));
    // Descriptor 3 is the token socket's when there is one.
    const int number = lender != nullptr ? helper_token_descriptor + 1 : helper_token_descriptor;
    if (lender != nullptr) {
      options.further_descriptors.push_back(reports->theirs);
    } else {
      options.pass_descriptor = reports->theirs;
    }
    options.extra_environment.push_back(std::string(helper_progress_variable) + "=" + std::to_string(number));
    listener.emplace(reports->ours, progress);
  }
  // Once the helper has ended, our copy of its end is closed so that the listener sees the
  // end of the stream after the last report, and the listener is waited for.
  const auto after_run = [&] {
    if (!reports) return;
    ::close(std::exchange(reports->theirs, -1));
    listener->finish();
  };
  if (lender == nullptr) {
    auto run = run_program(helper, {path.string()}, stop, text_limit, std::move(options));
    after_run();
    return run;
  }
  // The helper's share of the import's OCR memory, held until it has ended.
  const std::uint64_t memory = lender->reserve_ocr_memory(stop);
  if (memory == 0) return std::unexpected(DocumentError::stopped());
  struct GiveBack {
    const std::shared_ptr<TokenLender>& lender;
    std::uint64_t bytes;
    ~GiveBack() { lender->release_ocr_memory(bytes); }
  } give_back{lender, memory};
  auto tokens = SocketPair::make();
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  options.pass_descriptor = tokens->theirs;
  options.extra_environment.push_back(std::string(helper_token_variable) + "=" + std::to_string(helper_token_descriptor));
  options.extra_environment.push_back(std::string(helper_memory_variable) + "=" + std::to_string(memory));
  // The thread holds its own share of the lender, so the budget outlives it whatever happens
  // to the import that made it.
  std::jthread lending_thread([lender, fd = tokens->ours](std::stop_token lending) {
#ifdef __linux__
    ::pthread_setname_np(::pthread_self(), "prestito");
#endif
    lender->lend(fd, std::move(lending));
  });
  auto run = run_program(helper, {path.string()}, stop, text_limit, std::move(options));
  lending_thread.request_stop();
  lending_thread.join();
  after_run();
  return run;
}

std::expected<PdfExtraction, DocumentError> with_native_helper(const fs::path& helper, const fs::path& path,
                                                               const std::stop_token& stop,
                                                               const std::shared_ptr<TokenLender>& lender,
                                                               const std::shared_ptr<PageProgress>& progress,
                                                               std::uint64_t text_limit) {
  auto run = run_helper(helper, path, stop, lender, progress, text_limit);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->succeeded()) return std::unexpected(DocumentError::pdf_failed(failure_text(*run)));
  auto decoded = decode_native_extraction(run->standard_output);
  std::string().swap(run->standard_output);  // the pages hold the text now
  if (!decoded) return std::unexpected(DocumentError::pdf_failed(std::string(invalid_answer) + decoded.error()));
  if (decoded->pages.empty()) return std::unexpected(DocumentError::no_text());
  return within_bound(std::move(*decoded), text_limit);
}

std::expected<PdfExtraction, DocumentError> with_ocr(const fs::path& path, const PdfChain& chain,
                                                     const std::stop_token& stop) {
  const auto pdftoppm = command_path("pdftoppm", chain.search_folders);
  const auto tesseract = command_path("tesseract", chain.search_folders);
  if (!pdftoppm || !tesseract) return std::unexpected(DocumentError::pdf_failed(std::string(no_ocr_engine)));

  auto folder = TempFolder::make(chain.temp_root);
  if (!folder) return std::unexpected(DocumentError::read_failed(folder.error()));

  // pdftoppm names each image <prefix>-<page>.jpg, zero-padded to the width of the page count.
  const fs::path prefix = folder->path() / "pagina";
  auto render = run_program(*pdftoppm, {"-jpeg", "-r", "180", path.string(), prefix.string()}, stop, chain.text_limit);
  if (!render) return std::unexpected(std::move(render.error()));
  if (!render->succeeded()) return std::unexpected(DocumentError::pdf_failed(failure_text(*render)));

  std::vector<fs::path> images;
  std::error_code error;
  for (fs::directory_iterator it(folder->path(), error), end; !error && it != end; it.increment(error)) {
    const fs::path extension = it->path().extension();
    if (extension == ".jpg" || extension == ".jpeg") images.push_back(it->path());
  }
  if (error) return std::unexpected(DocumentError::read_failed(error));
  // Listing order is arbitrary and names sort as text (10 before 9): the number decides.
  std::ranges::stable_sort(images, {}, [](const fs::path& image) { return page_number(image); });

  if (chain.progress != nullptr) {
    // Rendering is done: every page is now an image waiting for tesseract.
    chain.progress->page_count(images.size());
    for (const fs::path& image : images) chain.progress->needs_ocr(page_number(image));
  }
  PdfExtraction extraction{.pages = {}, .used_ocr = true};
  for (const fs::path& image : images) {
    // Within an import's budget tesseract may not add threads of its own.
    system::ProcessOptions options;
    if (chain.lender != nullptr) options.extra_environment = {"OMP_THREAD_LIMIT=1"};
    auto recognised =
        run_program(*tesseract, {image.string(), "stdout", "-l", "ita+eng", "--psm", "6"}, stop, chain.text_limit,
                    std::move(options));
    if (!recognised) return std::unexpected(std::move(recognised.error()));
    if (chain.progress != nullptr) chain.progress->page_done(page_number(image), true);
    // One unreadable image costs its page, not the document.
    if (!recognised->succeeded()) continue;
    std::string text = fold(recognised->standard_output);
    if (!text.empty()) extraction.pages.push_back({page_number(image), std::move(text)});
  }
  if (extraction.pages.empty()) return std::unexpected(DocumentError::no_text());
  return within_bound(std::move(extraction), chain.text_limit);
}

std::expected<PdfExtraction, DocumentError> with_pdftotext(const fs::path& pdftotext, const fs::path& path,
                                                           const PdfChain& chain, const std::stop_token& stop) {
  auto run = run_program(pdftotext, {"-layout", "-enc", "UTF-8", path.string(), "-"}, stop, chain.text_limit);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->succeeded()) return std::unexpected(DocumentError::pdf_failed(failure_text(*run)));
  PdfExtraction extraction{.pages = text_pages(run->standard_output), .used_ocr = false};
  std::string().swap(run->standard_output);
  if (!extraction.pages.empty()) return within_bound(std::move(extraction), chain.text_limit);
  // Not a character on any page: a scan, or pages drawn as pictures.
  return with_ocr(path, chain, stop);
}

std::expected<PdfExtraction, DocumentError> with_built_in_extractor(std::string_view bytes,
                                                                    const std::stop_token& stop,
                                                                    std::uint64_t text_limit,
                                                                    PageProgress* progress) {
  auto texts = poppler_page_texts(bytes, stop, text_limit, progress);
  if (stop.stop_requested()) return std::unexpected(DocumentError::stopped());
  if (!texts && texts.error().over_limit) return std::unexpected(text_over_bound(text_limit));
  if (!texts) return std::unexpected(DocumentError::pdf_failed(std::move(texts.error().message)));
  PdfExtraction extraction;
  for (std::size_t index = 0; index < texts->size(); ++index) {
    std::string text = fold((*texts)[index]);
    std::string().swap((*texts)[index]);
    if (!text.empty()) extraction.pages.push_back({index + 1, std::move(text)});
  }
  // Possibly no page at all: this route has no OCR, and `extract` reports NoText.
  return within_bound(std::move(extraction), text_limit);
}

}  // namespace

std::span<const fs::path> standard_search_folders() {
  static const fs::path folders[] = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
  return folders;
}

PdfChain PdfChain::standard() {
  PdfChain chain;
  if (const auto executable = running_executable()) {
    chain.helper_places.push_back(executable->parent_path() / "corvia-ocr");
    // An installed program: /usr/bin/corvia-wiki-ai with its helper, which is no command of its
    // own, in /usr/lib/corvia-wiki-ai/ (the Debian package, `./dev install` under any prefix).
    chain.helper_places.push_back(executable->parent_path().parent_path() / "lib" / "corvia-wiki-ai" / "corvia-ocr");
  }
#if defined(CORVIA_CORE_SOURCE_DIR) && defined(CORVIA_TARGET_TRIPLE)
  // Where a development build copies the helper it builds, so that tests and `./dev run`
  // find it without an installation.
  chain.helper_places.push_back(fs::path(CORVIA_CORE_SOURCE_DIR) / "binaries" /
                                (std::string("corvia-ocr-") + CORVIA_TARGET_TRIPLE));
#endif
  const auto folders = standard_search_folders();
  chain.search_folders.assign(folders.begin(), folders.end());
  return chain;
}

std::optional<fs::path> command_path(std::string_view program, std::span<const fs::path> folders) {
  for (const fs::path& folder : folders) {
    fs::path candidate = folder / program;
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> command_path(std::string_view program) {
  return command_path(program, standard_search_folders());
}

std::uint64_t page_number(const fs::path& image) {
  const std::string stem = image.stem().native();
  if (!text::is_valid_utf8(stem)) return 0;
  const auto hyphen = stem.rfind('-');
  std::string_view digits = hyphen == std::string::npos ? std::string_view(stem) : std::string_view(stem).substr(hyphen + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars accepts neither a sign nor white space, and reports overflow.
  std::uint64_t number = 0;
  if (digits.empty()) return 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return number;
}

std::vector<ExtractedPage> text_pages(std::string_view output) {
  std::vector<ExtractedPage> pages;
  std::uint64_t number = 1;
  // A form feed byte is never part of a longer UTF-8 sequence, so splitting the bytes
  // before decoding gives the same pieces as splitting the decoded text.
  for (std::size_t start = 0; start <= output.size(); ++number) {
    const auto end = std::min(output.find('\f', start), output.size());
    std::string text = fold(output.substr(start, end - start));
    if (!text.empty()) pages.push_back({number, std::move(text)});
    start = end + 1;
  }
  return pages;
}

std::expected<PdfExtraction, std::string> decode_native_extraction(std::string_view json) {
  Json answer;
  try {
    answer = Json::parse(json);
  } catch (const std::bad_alloc&) {
    return std::unexpected("memoria insufficiente");
  } catch (const std::exception& e) {
    return std::unexpected(reader_text(e));
  }
  if (!answer.is_object()) return std::unexpected("la risposta non è un oggetto JSON");
  const auto pages = answer.find("pages");
  if (pages == answer.end()) return std::unexpected("manca la chiave \"pages\"");
  if (!pages->is_array()) return std::unexpected(shape_error("\"pages\"", "non è una lista"));
  const auto used_ocr = answer.find("usedOCR");
  if (used_ocr == answer.end()) return std::unexpected("manca la chiave \"usedOCR\"");
  if (!used_ocr->is_boolean()) return std::unexpected(shape_error("\"usedOCR\"", "non è un valore booleano"));

  PdfExtraction extraction{.pages = {}, .used_ocr = used_ocr->get<bool>()};
  for (std::size_t index = 0; index < pages->size(); ++index) {
    Json& entry = (*pages)[index];
    const std::string where = "\"pages\"[" + std::to_string(index) + "]";
    if (!entry.is_object()) return std::unexpected(shape_error(where, "non è un oggetto"));
    const auto page = entry.find("page");
    if (page == entry.end()) return std::unexpected(shape_error(where, "manca la chiave \"page\""));
    // The reader keeps non-negative integers as unsigned; -1, 1.5 and 1e3 are not page numbers.
    if (!page->is_number_unsigned()) {
      return std::unexpected(shape_error(where + ".\"page\"", "non è un intero senza segno"));
    }
    const auto text = entry.find("text");
    if (text == entry.end()) return std::unexpected(shape_error(where, "manca la chiave \"text\""));
    if (!text->is_string()) return std::unexpected(shape_error(where + ".\"text\"", "non è un testo"));
    std::string folded = fold(text->get_ref<const std::string&>());
    std::string().swap(text->get_ref<std::string&>());
    if (!folded.empty()) extraction.pages.push_back({page->get<std::uint64_t>(), std::move(folded)});
  }
  return extraction;
}

bool relay_page_report(std::string_view line, PageProgress& progress) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view word = line.substr(0, space);
  const std::string_view digits = line.substr(space + 1);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return false;
  if (word == "pages") {
    progress.page_count(number);
  } else if (number == 0) {
    return false;  // pages are numbered from 1
  } else if (word == "page") {
    progress.page_done(number, false);
  } else if (word == "scan") {
    progress.needs_ocr(number);
  } else if (word == "ocr") {
    progress.page_done(number, true);
  } else {
    return false;
  }
  return true;
}

std::expected<PdfExtraction, DocumentError> extract_pdf_with_native_helper(const fs::path& helper,
                                                                           const fs::path& path,
                                                                           std::stop_token stop,
                                                                           std::shared_ptr<TokenLender> lender,
                                                                           std::shared_ptr<PageProgress> progress) {
  return guarded([&] { return with_native_helper(helper, path, stop, lender, progress, limits::max_text_bytes); });
}

std::expected<PdfExtraction, DocumentError> extract_pdf_with_ocr(const fs::path& path, const PdfChain& chain,
                                                                 std::stop_token stop) {
  return guarded([&] { return with_ocr(path, chain, stop); });
}

std::size_t sweep_stale_temp_folders(const fs::path& root, std::chrono::seconds unowned_age) {
  std::error_code error;
  const fs::path base = root.empty() ? fs::temp_directory_path(error) : root;
  if (error) return 0;
  std::size_t removed = 0;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(temp_folder_prefix)) continue;
    std::error_code status_error;
    if (!it->is_directory(status_error) || it->is_symlink(status_error)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;  // someone else's
    const std::string_view rest = std::string_view(name).substr(std::string_view(temp_folder_prefix).size());
    pid_t pid = 0;
    const auto [after, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    bool stale = false;
    if (parsed == std::errc{} && pid > 0 && after != rest.data() + rest.size() && *after == '-') {
      stale = pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
    } else {
      // Named before folders carried their owner: old enough, nobody is using it any more.
      const auto changed = it->last_write_time(status_error);
      stale = !status_error && now - changed > unowned_age;
    }
    if (!stale) continue;
    std::error_code ignored;  // another start may sweep it at the same moment
    if (fs::remove_all(it->path(), ignored) > 0) ++removed;
  }
  return removed;
}

std::expected<PdfExtraction, DocumentError> extract_pdf(const fs::path& path, std::string_view bytes,
                                                        std::stop_token stop, const PdfChain& chain) {
  return guarded([&]() -> std::expected<PdfExtraction, DocumentError> {
    if (stop.stop_requested()) return std::unexpected(DocumentError::stopped());
    // The helper, when present, is the only reader: its failure is the file's failure, so
    // that what the user sees does not depend on which other programs happen to be installed.
    for (const fs::path& helper : chain.helper_places) {
      std::error_code error;
      if (fs::is_regular_file(helper, error)) {
        return with_native_helper(helper, path, stop, chain.lender, chain.progress, chain.text_limit);
      }
    }
    if (const auto pdftotext = command_path("pdftotext", chain.search_folders)) {
      return with_pdftotext(*pdftotext, path, chain, stop);
    }
    return with_built_in_extractor(bytes, stop, chain.text_limit, chain.progress.get());
  });
}

}  // namespace corvia::documents
