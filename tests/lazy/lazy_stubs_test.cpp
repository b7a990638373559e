// The generated stubs, on a library of the tests' own that this program links only through them.
#include <barrier>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/lazy_library.h"

extern "C" {
// These declarations resolve at link time to the generated stubs, since the fixture library itself
// is not linked.
long lazy_fixture_ints(long, long, long, long, long, long, long, long);
double lazy_fixture_mixed(int, double, long, double, int, double, long, double, int, double, long, double, double,
                          double, long, double);
double lazy_fixture_varargs(const char* kinds, ...);
int lazy_fixture_square(int);
int lazy_fixture_weak(int);
// This one is stubbed too, but its library is never found, so the first call ends the process.
int lazy_missing_answer();
}

namespace kestrovia::core::lazy {
namespace {

TEST(LazyStubs, TheLibraryLoadsAtTheFirstCallAndEveryArgumentArrives) {
  EXPECT_FALSE(loaded("liblazy_fixture"));
  // Weights 1 to 8 on the values 1 to 8 give the sum of squares, 204. Any argument lost or swapped
  // on the way through the resolver changes the sum.
  EXPECT_EQ(lazy_fixture_ints(1, 2, 3, 4, 5, 6, 7, 8), 1 + 4 + 9 + 16 + 25 + 36 + 49 + 64);
  EXPECT_TRUE(loaded("liblazy_fixture"));
  EXPECT_TRUE(loaded("liblazy_fixture.so"));
  // The same stub again goes straight to the bound function.
  EXPECT_EQ(lazy_fixture_ints(-1, 0, 0, 0, 0, 0, 0, 1), 7);
}

TEST(LazyStubs, VectorAndStackArgumentsSurviveTheResolver) {
  // Under the x86-64 calling convention, the six integers i1 to i6 and the doubles d1 to d8 fill
  // the registers. The seventh integer (7) and the ninth double (8.125) go on the stack, so both
  // paths are checked.
  const double expected = 1 + 2 * 0.5 + 3 * 2 + 4 * 1.25 + 5 * 3 + 6 * 2.5 + 7 * 4 + 8 * 3.75 + 9 * 5 + 10 * 4.5 +
                          11 * 6 + 12 * 5.25 + 13 * 6.5 + 14 * 7.75 + 15 * 7 + 16 * 8.125;
  EXPECT_DOUBLE_EQ(lazy_fixture_mixed(1, 0.5, 2, 1.25, 3, 2.5, 4, 3.75, 5, 4.5, 6, 5.25, 6.5, 7.75, 7, 8.125),
                   expected);
}

TEST(LazyStubs, AVariadicFirstCallKeepsItsVectorCount) {
  // For "idid" the sum is 1*3 + 2*0.5 + 3*4 + 4*0.25 = 17. The caller puts 2 in %al, one for each
  // double in a vector register, and the stub must pass that count on unchanged.
  EXPECT_DOUBLE_EQ(lazy_fixture_varargs("idid", 3, 0.5, 4, 0.25), 3 + 2 * 0.5 + 3 * 4 + 4 * 0.25);
  // Nine doubles weighted 1 to 9 give 45, and the int in tenth place adds 10 * 2. The ninth double
  // no longer fits the eight vector registers, so it travels on the stack.
  EXPECT_DOUBLE_EQ(lazy_fixture_varargs("dddddddddi", 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 2), 45.0 + 10 * 2);
}

TEST(LazyStubs, ThreadsCallingFirstAtOnceAllGetTheirAnswer) {
  constexpr int kThreads = 8;
  // Every thread waits at the barrier, so all eight make their first calls of both stubs at about
  // the same time.
  std::barrier start(kThreads);
  std::vector<int> squares(kThreads), weak(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      squares[t] = lazy_fixture_square(t + 2);
      weak[t] = lazy_fixture_weak(t);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    // Each thread squares its own t + 2, so a result crossed between threads or lost in the race
    // would show here.
    EXPECT_EQ(squares[t], (t + 2) * (t + 2));
    EXPECT_EQ(weak[t], t + 1);
  }
}

TEST(LazyStubs, LoadOpensARegisteredLibraryBeforeAnyCall) {
  EXPECT_FALSE(loaded("liblazy_fixture"));
  // load opens a registered library without calling any of its functions.
  EXPECT_TRUE(load("liblazy_fixture"));
  EXPECT_TRUE(loaded("liblazy_fixture"));
  // Neither a prefix that is no library name nor an unknown library counts.
  EXPECT_FALSE(load("liblazy_fix"));
  // A name that no stub registers is refused.
  EXPECT_FALSE(load("libnot_a_library"));
  // A library linked directly is there already.
  EXPECT_TRUE(load("libc"));
}

TEST(LazyStubs, OnlyDefaultVisibleFunctionsAreStubbed) {
  // LAZY_FIXTURE_STUBS is the path of the generated stub source, defined for the build.
  std::ifstream in(LAZY_FIXTURE_STUBS);
  std::stringstream text;
  text << in.rdbuf();
  const std::string stubs = text.str();
  for (const char* function :
       {"lazy_fixture_ints", "lazy_fixture_mixed", "lazy_fixture_varargs", "lazy_fixture_square", "lazy_fixture_weak"})
    EXPECT_NE(stubs.find(std::string("\n\"") + function + "\":\n"), std::string::npos) << function;
  // A weak function's stub is weak, so that a definition of the executable's own wins.
  EXPECT_NE(stubs.find(".weak \"lazy_fixture_weak\""), std::string::npos);
  // A function that is not weak gets a global stub.
  EXPECT_NE(stubs.find(".globl \"lazy_fixture_ints\""), std::string::npos);
  // Data, hidden functions and names that the C library exports must not appear at all. "ffs" is
  // searched with its quotes so that longer words containing it do not match.
  for (const char* other : {"lazy_fixture_counter", "lazy_fixture_hidden", "\"ffs\""})
    EXPECT_EQ(stubs.find(other), std::string::npos) << other;
  // The stub source names the library file it opens.
  EXPECT_NE(stubs.find("\"liblazy_fixture.so\""), std::string::npos);
}

TEST(LazyStubsDeathTest, AMissingLibraryIsNamedAndEndsTheProcess) {
  // The expected message names the library in its lead, and again in the reason that follows.
  EXPECT_DEATH(lazy_missing_answer(), "Kestrovia could not load liblazy_missing.so: .*liblazy_missing.so");
}

}  // namespace
}  // namespace kestrovia::core::lazy
