/*
 * Defines the libarchive functions under their own names and passes each call on to the shared
 * library, which is opened at run time, so korvix starts on a system that does not have it.
 * library() opens it on first use, symbol() looks a function up in it, and the macros below build
 * the forwarding functions from the two. Callers ask libarchive_missing() first, for a reason they
 * can show. A libarchive function newly called elsewhere needs a forwarding line here.
 */
#include "archive/libarchive_loader.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

#include <cstring>
#include <type_traits>

namespace korvix::archive {

namespace {

// libarchive 3 has kept this name since 2011.
constexpr const char* LIBRARY = "libarchive.so.13";

// error is filled only when handle is null. The handle is not closed, because the forwarding
// functions keep pointers into the library for as long as the program runs.
struct loaded_library {
    void* handle = nullptr;
    std::string error;
};

const loaded_library& library() {
    // A local static is set up once, even when threads arrive together. A failure is kept as well:
    // a library installed later is found only after a restart.
    static const loaded_library loaded = [] {
        loaded_library l;
        // RTLD_NOW makes a library with unresolved symbols fail here rather than in the middle of
        // a later call. RTLD_LOCAL keeps its names out of the lookups of libraries loaded after
        // it.
        l.handle = ::dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!l.handle) {
            // Read once and kept, since dlerror forgets its message when asked; it may also return
            // null, and the library's name then stands in.
            const char* why = ::dlerror();
            l.error = std::string("libarchive is not installed (") + (why ? why : LIBRARY) + ")";
        }
        return l;
    }();
    return loaded;
}

// The library's own function of that name, or null without the library.
template <typename function>
function* symbol(const char* name) {
    // Null too when the library is there but has no function of that name; the forwarding function
    // then falls back to missing_value.
    void* found = library().handle ? ::dlsym(library().handle, name) : nullptr;
    function* typed = nullptr;
    static_assert(sizeof typed == sizeof found);
    // The bits are copied because C++ does not promise a cast from an object pointer to a function
    // pointer; the assert makes sure both have one size.
    std::memcpy(&typed, &found, sizeof typed);
    return typed;
}

// What a call gives back when the library is missing: only reached if
// archive_read_new's null was not heeded, and then as a failure.
template <typename value>
value missing_value() {
    // Zero is ARCHIVE_OK, so an empty int would read as success. Other types get their empty
    // value: a null pointer for archive_read_new, which open_reader tests for.
    if constexpr (std::is_same_v<value, int>) {
        return ARCHIVE_FATAL;
    } else {
        return value{};
    }
}

}  // namespace

std::optional<std::string> libarchive_missing() {
    // The first call opens the library; later ones only look at what came of it.
    if (library().handle) return std::nullopt;
    return library().error;
}

}  // namespace korvix::archive

// Each forwards to the function of the same name in the loaded library. The
// signature is the header's, so a change there fails the build here.
#define KORVIX_FORWARD(result_type, name, parameters, arguments)                                          \
    extern "C" result_type name parameters {                                                            \
        static const auto target = korvix::archive::symbol<decltype(name)>(#name);                     \
        return target ? target arguments : korvix::archive::missing_value<result_type>();              \
    }

// This line defines archive_read_new itself. Its first call looks up "archive_read_new" through
// the library's handle, which finds the library's function and not this one, so it does not call
// itself. The static keeps the pointer, a null one included, so later calls cost no lookup.
// decltype takes the type from libarchive's header, and the C linkage makes the definition the one
// that callers of that header reach.
KORVIX_FORWARD(struct archive*, archive_read_new, (void), ())
KORVIX_FORWARD(int, archive_read_support_format_lha, (struct archive * a), (a))
KORVIX_FORWARD(int, archive_read_support_format_zip, (struct archive * a), (a))
KORVIX_FORWARD(int, archive_read_set_options, (struct archive * a, const char* options), (a, options))
KORVIX_FORWARD(int, archive_read_open_memory, (struct archive * a, const void* data, size_t size), (a, data, size))
KORVIX_FORWARD(int, archive_read_next_header, (struct archive * a, struct archive_entry** entry), (a, entry))
KORVIX_FORWARD(la_ssize_t, archive_read_data, (struct archive * a, void* into, size_t size), (a, into, size))
KORVIX_FORWARD(int, archive_read_free, (struct archive * a), (a))
KORVIX_FORWARD(int, archive_errno, (struct archive * a), (a))
KORVIX_FORWARD(const char*, archive_error_string, (struct archive * a), (a))
KORVIX_FORWARD(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e))
KORVIX_FORWARD(int, archive_entry_is_encrypted, (struct archive_entry * e), (e))
KORVIX_FORWARD(const char*, archive_entry_pathname, (struct archive_entry * e), (e))
KORVIX_FORWARD(const char*, archive_entry_pathname_utf8, (struct archive_entry * e), (e))
KORVIX_FORWARD(la_int64_t, archive_entry_size, (struct archive_entry * e), (e))
KORVIX_FORWARD(int, archive_entry_size_is_set, (struct archive_entry * e), (e))

// The save zip's writing (archive/zip_writer.h).
KORVIX_FORWARD(struct archive*, archive_write_new, (void), ())
KORVIX_FORWARD(int, archive_write_set_format_zip, (struct archive * a), (a))
KORVIX_FORWARD(int, archive_write_set_options, (struct archive * a, const char* options), (a, options))
KORVIX_FORWARD(int, archive_write_set_bytes_in_last_block, (struct archive * a, int bytes), (a, bytes))
KORVIX_FORWARD(int, archive_write_open,
               (struct archive * a, void* client, archive_open_callback* opener, archive_write_callback* writer,
                archive_close_callback* closer),
               (a, client, opener, writer, closer))
KORVIX_FORWARD(int, archive_write_header, (struct archive * a, struct archive_entry* e), (a, e))
KORVIX_FORWARD(la_ssize_t, archive_write_data, (struct archive * a, const void* data, size_t size), (a, data, size))
KORVIX_FORWARD(int, archive_write_close, (struct archive * a), (a))
KORVIX_FORWARD(int, archive_write_free, (struct archive * a), (a))
KORVIX_FORWARD(struct archive_entry*, archive_entry_new, (void), ())
KORVIX_FORWARD(time_t, archive_entry_mtime, (struct archive_entry * e), (e))

// The same for the functions that return nothing.
#define KORVIX_FORWARD_VOID(name, parameters, arguments)                                                  \
    extern "C" void name parameters {                                                                   \
        static const auto target = korvix::archive::symbol<decltype(name)>(#name);                     \
        if (target) target arguments;                                                                   \
    }

KORVIX_FORWARD_VOID(archive_entry_free, (struct archive_entry * e), (e))
KORVIX_FORWARD_VOID(archive_entry_copy_pathname, (struct archive_entry * e, const char* path), (e, path))
KORVIX_FORWARD_VOID(archive_entry_set_pathname, (struct archive_entry * e, const char* path), (e, path))
KORVIX_FORWARD_VOID(archive_entry_set_filetype, (struct archive_entry * e, unsigned int type), (e, type))
KORVIX_FORWARD_VOID(archive_entry_set_perm, (struct archive_entry * e, __LA_MODE_T mode), (e, mode))
KORVIX_FORWARD_VOID(archive_entry_set_mtime, (struct archive_entry * e, time_t when, long nanoseconds),
                    (e, when, nanoseconds))
KORVIX_FORWARD_VOID(archive_entry_set_size, (struct archive_entry * e, la_int64_t size), (e, size))
