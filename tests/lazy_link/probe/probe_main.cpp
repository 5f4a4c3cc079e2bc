// The program of tests/lazy_link: linked by tools/lazy-link/lazy_link.py with its probe library
// loaded at first use. It says whether the library is mapped, calls it, and prints what came
// back, for the test to compare with what was sent.
//
//   lazy-probe calls      the library's functions once each, one line per call
//   lazy-probe threads    sixteen threads' first calls at the same moment
#include <link.h>

#include <barrier>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
int lazy_probe_mixed(char* out, int a, double b, long c, float d, int e, double f, long g, double h, int i,
                     double j, long k, double l, double m, double n, double o, double p);
int lazy_probe_format(char* out, const char* format, ...);
struct lazy_probe_block {
  long values[7];
};
lazy_probe_block lazy_probe_block_of(long first, long step);
long double lazy_probe_half(long double value);
#define PROBE_DECLARATION(n) long lazy_probe_thread_##n(long value);
PROBE_DECLARATION(0) PROBE_DECLARATION(1) PROBE_DECLARATION(2) PROBE_DECLARATION(3) PROBE_DECLARATION(4)
PROBE_DECLARATION(5) PROBE_DECLARATION(6) PROBE_DECLARATION(7) PROBE_DECLARATION(8) PROBE_DECLARATION(9)
PROBE_DECLARATION(10) PROBE_DECLARATION(11) PROBE_DECLARATION(12) PROBE_DECLARATION(13) PROBE_DECLARATION(14)
PROBE_DECLARATION(15)
long lazy_probe_shared(long value);
}

namespace {

bool library_mapped() {
  bool found = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        if (info->dlpi_name && std::strstr(info->dlpi_name, "libcorvia_lazy_probe")) *static_cast<bool*>(data) = true;
        return 0;
      },
      &found);
  return found;
}

int calls() {
  std::printf("mapped before: %s\n", library_mapped() ? "yes" : "no");
  std::fflush(stdout);
  char out[512];
  // The very first call of the library is the variadic one: its doubles depend on al.
  lazy_probe_format(out, "%d %.17g %s %.17g %ld %.17g", 7, 2.5, "x", -1e-300, 1L << 40, 123456.789);
  std::printf("format: %s\n", out);
  std::printf("mapped after: %s\n", library_mapped() ? "yes" : "no");
  lazy_probe_mixed(out, -1, 0.1, 1L << 50, 3.25f, 2, -2.5e10, -3, 1.0 / 3, 4, 5.5, 6, 6.5, 7.5, 8.5, 9.5, 10.5);
  std::printf("mixed: %s\n", out);
  const lazy_probe_block block = lazy_probe_block_of(-4, 3);
  std::printf("block:");
  for (long value : block.values) std::printf(" %ld", value);
  std::printf("\nhalf: %.21Lg\n", lazy_probe_half(3.0L));
  return 0;
}

int threads() {
  using Function = long (*)(long);
  const Function functions[] = {lazy_probe_thread_0,  lazy_probe_thread_1,  lazy_probe_thread_2,  lazy_probe_thread_3,
                                lazy_probe_thread_4,  lazy_probe_thread_5,  lazy_probe_thread_6,  lazy_probe_thread_7,
                                lazy_probe_thread_8,  lazy_probe_thread_9,  lazy_probe_thread_10, lazy_probe_thread_11,
                                lazy_probe_thread_12, lazy_probe_thread_13, lazy_probe_thread_14, lazy_probe_thread_15};
  constexpr int kThreads = 16;
  std::barrier start(kThreads);
  std::vector<long> own(kThreads), shared(kThreads);
  std::vector<std::thread> workers;
  for (int index = 0; index < kThreads; ++index) {
    workers.emplace_back([&, index] {
      start.arrive_and_wait();
      shared[index] = lazy_probe_shared(index + 1);
      own[index] = functions[index](index + 1);
    });
  }
  for (auto& worker : workers) worker.join();
  for (int index = 0; index < kThreads; ++index) std::printf("thread %d: %ld %ld\n", index, own[index], shared[index]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "calls") return calls();
  if (mode == "threads") return threads();
  std::fprintf(stderr, "usage: lazy-probe calls|threads\n");
  return 2;
}
