// corvia-ocr: prints the text of every page of one PDF as JSON, recognising the pages that have
// no text layer. The application runs it once per PDF and reads its standard output.
//
//   corvia-ocr FILE.pdf
//     exit 0: {"pages":[{"page":1,"text":"..."},...],"usedOCR":false} and a line feed on stdout
//     exit 1: the message and a line feed on stderr, nothing on stdout
//
// CORVIA_OCR_WORKERS=N forces the number of recognition workers (tests and benchmarks).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "extract.hpp"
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

// OpenMP reads OMP_THREAD_LIMIT when the library loads, before main; setting it now would not
// reach it. So when recognition is about to start and the limit is not in the environment,
// the program runs itself again with it (nothing has been written yet). If that exec fails,
// the run goes on with tesseract's own threads: slower on a busy pool, the same answer.
char** program_arguments = nullptr;

void restart_with_one_omp_thread() {
  const char* limit = std::getenv(corvia::ocr::omp_limit_variable);
  if (limit != nullptr && std::strcmp(limit, "1") == 0) return;
  if (::setenv(corvia::ocr::omp_limit_variable, "1", 1) != 0) return;
  // The executable's own path rather than /proc/self/exe, whose name would become the process name.
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return;
  self[length] = '\0';
  std::fflush(nullptr);
  ::execv(self, program_arguments);
}

}  // namespace

int main(int argc, char** argv) {
  using corvia::ocr::ExtractionFailure;
  program_arguments = argv;
  if (argc != 2) return fail(ExtractionFailure::invalid_arguments().message());
  try {
    corvia::ocr::ExtractOptions options;
    options.workers = corvia::ocr::forced_workers(std::getenv("CORVIA_OCR_WORKERS"));
    options.before_recognition = restart_with_one_omp_thread;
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
