#pragma once

// A property that fails stops the fuzzer with the reason; libFuzzer keeps
// the input that broke it.

#include <cstdio>
#include <cstdlib>

#define KORVIX_CHECK(condition, ...)                                         \
    do {                                                                     \
        if (!(condition)) {                                                  \
            std::fprintf(stderr, "property failed: %s: ", #condition);       \
            std::fprintf(stderr, __VA_ARGS__);                               \
            std::fprintf(stderr, "\n");                                      \
            std::abort();                                                    \
        }                                                                    \
    } while (0)
