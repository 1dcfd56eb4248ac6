#pragma once

// A property that fails stops the fuzzer with the reason; libFuzzer keeps
// the input that broke it.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "io/shown_text.h"

#define KORVIX_CHECK(condition, ...)                                         \
    do {                                                                     \
        if (!(condition)) {                                                  \
            std::fprintf(stderr, "property failed: %s: ", #condition);       \
            std::fprintf(stderr, __VA_ARGS__);                               \
            std::fprintf(stderr, "\n");                                      \
            std::abort();                                                    \
        }                                                                    \
    } while (0)

// A failure's message as it reaches the terminal: no name from the image put
// a control byte or a byte that is not UTF-8 into it.
template <typename Result>
void check_shown(const Result& got) {
    if (got) return;
    const std::string& message = got.error().message;
    KORVIX_CHECK(korvix::io::escaped(message) == message, "%s", korvix::io::escaped(message).c_str());
}
