#ifndef KESTRUNE_TESTS_FUZZ_FUZZ_CHECK_H_
#define KESTRUNE_TESTS_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

// A property every input must keep; a broken one aborts, which libFuzzer saves as a crash
// and the replay reports as a failure.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

#endif  // KESTRUNE_TESTS_FUZZ_FUZZ_CHECK_H_
