// corvia-ocr: prints the text of every page of one PDF as JSON, recognising the pages that have
// no text layer. The application runs it once per PDF and reads its standard output.
//
//   corvia-ocr FILE.pdf
//     exit 0: {"pages":[{"page":1,"text":"..."},...],"usedOCR":false} and a line feed on stdout
//     exit 1: the message and a line feed on stderr, nothing on stdout
//
// CORVIA_OCR_WORKERS=N forces the number of recognition workers (tests and benchmarks).
// CORVIA_OCR_TOKENS=FD names the socket of the application's thread budget (token_channel.hpp).
// CORVIA_OCR_MEMORY=BYTES is this run's share of the application's OCR memory (worker_budget.hpp).
// CORVIA_OCR_PROGRESS=FD names a socket for a line per page as the pages are done (page_reports.hpp).

#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "extract.hpp"
#include "page_reports.hpp"
#include "token_channel.hpp"
#include "worker_budget.hpp"

namespace {

// Writes all of `bytes` to `fd`; false when the stream is gone.
bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int fail(const std::string& message) {
  write_all(STDERR_FILENO, message + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using corvia::ocr::ExtractionFailure;
#ifdef __linux__
  // Never outlive the program that started us: an import killed while we recognise a scan
  // must not leave us using the machine. (The signal follows the death of the thread that
  // started us, which in the application waits for us until we end.)
  // The application names itself (CORVIA_OCR_PARENT): it may have died even before this
  // process reached its first line, while its libraries were loading.
  pid_t parent = ::getppid();
  if (const char* named = std::getenv("CORVIA_OCR_PARENT"); named != nullptr && *named != '\0') {
    char* end = nullptr;
    const long value = std::strtol(named, &end, 10);
    if (end != named && *end == '\0' && value > 0) parent = static_cast<pid_t>(value);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return 1;  // it died before the line above
#endif
  if (argc != 2) return fail(ExtractionFailure::invalid_arguments().message());
  try {
    corvia::ocr::ExtractOptions options;
    options.workers = corvia::ocr::forced_workers(std::getenv("CORVIA_OCR_WORKERS"));
    options.memory_share = corvia::ocr::memory_share(std::getenv("CORVIA_OCR_MEMORY"));
    const auto tokens = corvia::ocr::TokenChannel::from_environment(std::getenv("CORVIA_OCR_TOKENS"));
    options.tokens = tokens.get();
    const auto reports = corvia::ocr::PageReports::from_environment(std::getenv("CORVIA_OCR_PROGRESS"));
    options.reports = reports.get();
    const auto result = corvia::ocr::extract(argv[1], options);
    if (!result) return fail(result.error().message());
    if (!write_all(STDOUT_FILENO, corvia::ocr::to_json(*result) + "\n")) return fail("scrittura del risultato non riuscita");
    return 0;
  } catch (const std::bad_alloc&) {
    return fail("memoria esaurita");
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}
