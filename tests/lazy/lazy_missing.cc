// A shared library that test_lazy has stubs for but can never find at run time.
extern "C" int lazy_missing_answer() {
  return 42;
}
