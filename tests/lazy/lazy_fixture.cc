// A small shared library that test_lazy reaches only through generated stubs: functions that take their
// arguments in every integer and vector register and on the stack, a variadic one, and symbols the stubs
// must leave out. Its extension keeps it out of the test program's own sources.
#include <chrono>
#include <cstdarg>
#include <thread>

extern "C" {

// Data cannot be stubbed: the generator must skip it.
__attribute__((visibility("default"))) int lazy_fixture_counter = 7;

long lazy_fixture_ints(long a, long b, long c, long d, long e, long f, long g, long h) {
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h;
}

// Eight vector registers, six integer ones, and the rest on the stack.
double lazy_fixture_mixed(int i1, double d1, long i2, double d2, int i3, double d3, long i4, double d4, int i5,
                          double d5, long i6, double d6, double d7, double d8, long i7, double d9) {
  return i1 + 2 * d1 + 3 * i2 + 4 * d2 + 5 * i3 + 6 * d3 + 7 * i4 + 8 * d4 + 9 * i5 + 10 * d5 + 11 * i6 + 12 * d6 +
         13 * d7 + 14 * d8 + 15 * i7 + 16 * d9;
}

// "i" takes an int, "d" a double: %al says how many vector registers hold arguments.
double lazy_fixture_varargs(const char* kinds, ...) {
  va_list args;
  va_start(args, kinds);
  double sum = 0;
  int position = 1;
  for (const char* k = kinds; *k; ++k, ++position)
    sum += position * (*k == 'i' ? va_arg(args, int) : va_arg(args, double));
  va_end(args);
  return sum;
}

// Slow enough that threads calling it first at the same time are inside the resolver together.
int lazy_fixture_square(int x) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return x * x;
}

__attribute__((weak)) int lazy_fixture_weak(int x) {
  return x + 1;
}

__attribute__((visibility("hidden"))) int lazy_fixture_hidden(int x) {
  return x;
}

// A name the C library exports too: a stub for it would take the executable's own calls from libc.
int ffs(int x) noexcept {
  return x ? __builtin_ctz(static_cast<unsigned>(x)) + 1 : 0;
}

}  // extern "C"
