// What every fuzz target shares: a check that stops the run with the failed
// condition, and a quiet logger (support.cc), so that millions of inputs
// that the code rightly refuses do not drown the fuzzer's own report.
#pragma once

#include <cstdio>
#include <cstdlib>

// Stops the run when an expectation about the code under test fails; the
// fuzzer then keeps the input as a crash.
#define FUZZ_CHECK(cond)                                                    \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #cond);                                                  \
      std::abort();                                                         \
    }                                                                       \
  } while (0)
