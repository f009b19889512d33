// The fuzz targets' check of what must hold for every input: a broken
// invariant aborts, so libFuzzer saves the input as a crash and the replay
// tests fail on it.
#ifndef QRVN_FUZZ_FUZZ_CHECK_H
#define QRVN_FUZZ_FUZZ_CHECK_H

#include <stdlib.h>

inline void fuzzCheck(bool condition) {
  if (!condition) abort();
}

#endif  // QRVN_FUZZ_FUZZ_CHECK_H
