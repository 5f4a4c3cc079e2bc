/* A library for tests/lazy_link: functions whose arguments and results travel in every way
 * the x86_64 calling convention has (integer and vector registers, the stack, a variadic
 * call's count of vector registers in al, a structure returned through a hidden pointer,
 * x87's long double), each of which a stub's first call must hand on untouched. Each function
 * writes back what it received, so the test compares it with what was sent. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* Eight integer-class and ten floating arguments: the last two of each go on the stack,
 * interleaved with the registers' ones. */
int lazy_probe_mixed(char* out, int a, double b, long c, float d, int e, double f, long g, double h, int i,
                     double j, long k, double l, double m, double n, double o, double p) {
  return snprintf(out, 512, "%d %.17g %ld %.9g %d %.17g %ld %.17g %d %.17g %ld %.17g %.17g %.17g %.17g %.17g", a, b, c,
                  (double)d, e, f, g, h, i, j, k, l, m, n, o, p);
}

/* Variadic: the doubles are found only through al's count of vector registers. */
int lazy_probe_format(char* out, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int written = vsnprintf(out, 512, format, arguments);
  va_end(arguments);
  return written;
}

/* A structure too large for registers: returned through the hidden pointer in rdi. */
struct lazy_probe_block {
  long values[7];
};
struct lazy_probe_block lazy_probe_block_of(long first, long step) {
  struct lazy_probe_block block;
  for (int index = 0; index < 7; ++index) block.values[index] = first + step * index;
  return block;
}

/* long double travels on the stack in x87 form. */
long double lazy_probe_half(long double value) { return value / 2; }

/* For the threads' first calls, at once: one function each, and one they all share. */
#define PROBE_FUNCTION(n) \
  long lazy_probe_thread_##n(long value) { return value * 1000 + n; }
PROBE_FUNCTION(0) PROBE_FUNCTION(1) PROBE_FUNCTION(2) PROBE_FUNCTION(3) PROBE_FUNCTION(4) PROBE_FUNCTION(5)
PROBE_FUNCTION(6) PROBE_FUNCTION(7) PROBE_FUNCTION(8) PROBE_FUNCTION(9) PROBE_FUNCTION(10) PROBE_FUNCTION(11)
PROBE_FUNCTION(12) PROBE_FUNCTION(13) PROBE_FUNCTION(14) PROBE_FUNCTION(15)
long lazy_probe_shared(long value) { return -value; }
