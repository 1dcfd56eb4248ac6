#pragma once

// What a preloaded library needs to stand in for open: the mode, which the
// caller passes only with O_CREAT or O_TMPFILE, and open with open64, the
// same call under two names as glibc has them, both handed to
// handler(real name, path, flags, mode).

#include <fcntl.h>
#include <stdarg.h>

#define KORVIX_MODE_OF(flags, mode)                                                 \
    va_list args;                                                                   \
    va_start(args, flags);                                                          \
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0; \
    va_end(args)

#define KORVIX_PRELOADED_OPEN(handler)                       \
    extern "C" int open(const char* path, int flags, ...) {   \
        KORVIX_MODE_OF(flags, mode);                          \
        return handler("open", path, flags, mode);            \
    }                                                         \
    extern "C" int open64(const char* path, int flags, ...) { \
        KORVIX_MODE_OF(flags, mode);                          \
        return handler("open64", path, flags, mode);          \
    }
