// The page's libarchive: the functions install_archive.cpp calls, over the
// libarchive that the npm package libarchive.js compiled to WebAssembly. The
// worker instantiates that module before any job and leaves it as
// globalThis.korvix_libarchive; each call here goes into it synchronously.
// So the members listed, the bounds, the refusals and every message are
// those of the command line.
//
// The module exports only a few thin wrappers of its own, and these differ
// from libarchive's calls in ways this file makes up for:
// - archive_open supports every format and filter, and opens the archive
//   in the locale it is given. In "C", names come as the bytes the archive
//   holds, which for an Amiga archive are ISO-8859-1: what the command line
//   asks for with hdrcharset=ISO-8859-1. Only a ZIP member's name marked as
//   UTF-8 comes otherwise, each character outside ASCII as a '*'; such a
//   name is read again in "C.UTF-8", as the command line reads it.
// - get_next_entry gives no status, only the entry or nothing: nothing with
//   an error set is a damaged header, nothing without one the end.
// - get_filedata(a, n) makes a buffer of n bytes and reads into it once,
//   without saying how many bytes it read. The count is found by reading
//   the member twice into the same buffer, filled beforehand once with 0x00
//   and once with 0xff: the bytes read are where both reads agree.

#include "archive/libarchive_loader.h"

#include <archive.h>
#include <archive_entry.h>
#include <emscripten.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/install_archive.h"
#include "io/shown_text.h"

// The reader's state on this side; the module's archive is named by id.
struct archive {
    int id = 0;
    std::string error;
    bool has_error = false;
    int error_number = 0;
    std::size_t headers = 0;  // headers read so far: the current one is headers - 1
    struct archive_entry* entry = nullptr;
    // The current member's data, read whole at the first archive_read_data.
    bool data_read = false;
    int data_status = ARCHIVE_OK;
    std::vector<std::uint8_t> data;
    std::size_t served = 0;
};

struct archive_entry {
    std::string path;       // the bytes the archive holds
    std::string path_utf8;  // the same read as ISO-8859-1, or as UTF-8 where marked so
    unsigned type = 0;
    la_int64_t size = 0;
    bool encrypted = false;
};

namespace {

// What korvix_la_read answers when the two reads did not land in the same
// buffer, so that the count cannot be told.
constexpr int COUNT_UNKNOWN = -1000;

}  // namespace

// The JavaScript side keeps each open archive, by an id from 1 (0 for one
// the module had no memory to copy in): the module's archive, the
// archive's bytes copied into the module's memory, the current entry and
// the last error's bytes.
EM_JS(int, korvix_la_missing, (), { return globalThis.korvix_libarchive ? 0 : 1; });

EM_JS(int, korvix_la_open, (const void* data, size_t size), {
    const la = globalThis.korvix_libarchive;
    const open = globalThis.korvix_la_open_archives || (globalThis.korvix_la_open_archives = new Map());
    if (!la.korvix_locale) {
        // The bytes of a C string in the module's memory.
        la.korvix_bytes_at = (text) => {
            let end = text;
            while (la.HEAPU8[end]) ++end;
            return la.HEAPU8.slice(text, end);
        };
        la.korvix_locale = la._malloc(2);
        la.HEAPU8.set([67, 0], la.korvix_locale);  // "C"
        la.korvix_utf8_locale = la._malloc(8);
        la.HEAPU8.set([67, 46, 85, 84, 70, 45, 56, 0], la.korvix_utf8_locale);  // "C.UTF-8"
    }
    const copy = la._malloc(Math.max(size, 1));
    if (!copy) return 0;
    la.HEAPU8.set(HEAPU8.subarray(data, data + size), copy);
    const state = {copy, size, archive: la._archive_open(copy, size, 0, la.korvix_locale), entry: 0, index: -1,
                   error: null, utf8: null};
    state.take_error = (archive) => {
        const text = la._archive_error_string(archive);
        if (!text) return false;
        state.error = la.korvix_bytes_at(text);
        return true;
    };
    state.take_error(state.archive);
    const id = (globalThis.korvix_la_next_id || 0) + 1;
    globalThis.korvix_la_next_id = id;
    open.set(id, state);
    return id;
});

EM_JS(void, korvix_la_close, (int id), {
    const la = globalThis.korvix_libarchive;
    const state = globalThis.korvix_la_open_archives.get(id);
    la._archive_close(state.archive);
    if (state.utf8) la._archive_close(state.utf8.archive);
    la._free(state.copy);
    globalThis.korvix_la_open_archives.delete(id);
});

// The last error's length in bytes, or -1 for none; with into, its bytes.
EM_JS(int, korvix_la_error, (int id, char* into), {
    const state = globalThis.korvix_la_open_archives.get(id);
    if (!state.error) return -1;
    if (into) HEAPU8.set(state.error, into);
    return state.error.length;
});

// 1 at an entry, 0 at the end, -1 for a header that cannot be read.
EM_JS(int, korvix_la_next, (int id), {
    const la = globalThis.korvix_libarchive;
    const state = globalThis.korvix_la_open_archives.get(id);
    state.error = null;
    state.entry = la._get_next_entry(state.archive);
    if (state.entry) {
        ++state.index;
        return 1;
    }
    return state.take_error(state.archive) ? -1 : 0;
});

// The current entry's path bytes: their count, and with into the bytes.
EM_JS(int, korvix_la_entry_path, (int id, char* into), {
    const la = globalThis.korvix_libarchive;
    const state = globalThis.korvix_la_open_archives.get(id);
    const text = la._archive_entry_pathname(state.entry);
    if (!text) return -1;
    const name = la.korvix_bytes_at(text);
    if (into) HEAPU8.set(name, into);
    return name.length;
});

// The current entry's name read in "C.UTF-8", when it is a name marked as
// UTF-8 (the "C" one then has a '*' that the other has not): its count of
// bytes, with into the bytes; -1 for any other name.
EM_JS(int, korvix_la_entry_utf8_path, (int id, char* into), {
    const la = globalThis.korvix_libarchive;
    const state = globalThis.korvix_la_open_archives.get(id);
    const text = la._archive_entry_pathname(state.entry);
    if (!text || !la._archive_entry_pathname_utf8(state.entry)) return -1;
    const name = la.korvix_bytes_at(text);
    if (!name.includes(42)) return -1;
    // archive_open sets the module's locale, for every archive alike.
    const in_locale = (locale) => la._archive_close(la._archive_open(state.copy, state.size, 0, locale));
    if (!state.utf8) {
        state.utf8 = {archive: la._archive_open(state.copy, state.size, 0, la.korvix_utf8_locale), at: -1};
    } else {
        in_locale(la.korvix_utf8_locale);
    }
    const walk = state.utf8;
    while (walk.at < state.index && walk.archive) {
        walk.entry = la._get_next_entry(walk.archive);
        ++walk.at;
        if (!walk.entry) {
            la._archive_close(walk.archive);
            walk.archive = 0;
        }
    }
    // The entry converts its name when asked, in the locale of the moment.
    const other = walk.archive && walk.at === state.index ? la._archive_entry_pathname_utf8(walk.entry) : 0;
    const utf8 = other ? la.korvix_bytes_at(other) : null;
    in_locale(la.korvix_locale);
    if (!utf8 || (utf8.length === name.length && utf8.every((b, i) => b === name[i]))) return -1;
    if (into) HEAPU8.set(utf8, into);
    return utf8.length;
});

// The module hands back only the low 32 bits of libarchive's 64-bit size.
EM_JS(double, korvix_la_entry_size, (int id), {
    const la = globalThis.korvix_libarchive;
    return la._archive_entry_size(globalThis.korvix_la_open_archives.get(id).entry) >>> 0;
});

EM_JS(int, korvix_la_entry_type, (int id), {
    const la = globalThis.korvix_libarchive;
    return la._archive_entry_filetype(globalThis.korvix_la_open_archives.get(id).entry);
});

EM_JS(int, korvix_la_entry_encrypted, (int id), {
    const la = globalThis.korvix_libarchive;
    return la._archive_entry_is_encrypted(globalThis.korvix_la_open_archives.get(id).entry);
});

// Reads up to n bytes of the member after index earlier headers into into:
// the count, a negative status of libarchive's, or COUNT_UNKNOWN.
EM_JS(int, korvix_la_read, (int id, int index, int n, void* into, int count_unknown), {
    const la = globalThis.korvix_libarchive;
    const state = globalThis.korvix_la_open_archives.get(id);
    const read_once = (fill) => {
        const archive = la._archive_open(state.copy, state.size, 0, la.korvix_locale);
        try {
            for (let i = 0; i <= index; ++i) {
                if (!la._get_next_entry(archive)) {
                    state.take_error(archive);
                    return {status: -30};
                }
            }
            const buffer = la._malloc(n);
            if (!buffer) {
                state.error = new TextEncoder().encode("out of memory");
                return {status: -30};
            }
            la.HEAPU8.fill(fill, buffer, buffer + n);
            la._free(buffer);
            const got = la._get_filedata(archive, n);
            if (got < 0) {
                state.take_error(archive);
                return {status: got};
            }
            const bytes = la.HEAPU8.slice(got, got + n);
            la._free(got);
            return {bytes, same_buffer: got === buffer};
        } finally {
            la._archive_close(archive);
        }
    };
    state.error = null;
    const zeros = read_once(0x00);
    if (!zeros.bytes) return zeros.status;
    const ones = read_once(0xff);
    if (!ones.bytes) return ones.status;
    if (!zeros.same_buffer || !ones.same_buffer) return count_unknown;
    let count = 0;
    while (count < n && zeros.bytes[count] === ones.bytes[count]) ++count;
    HEAPU8.set(zeros.bytes.subarray(0, count), into);
    return count;
});

namespace korvix::archive {

std::optional<std::string> libarchive_missing() {
    if (!korvix_la_missing()) return std::nullopt;
    return std::string("the page's archive reader did not start");
}

}  // namespace korvix::archive

namespace {

void take_error(struct archive* a) {
    const int length = korvix_la_error(a->id, nullptr);
    a->has_error = length >= 0;
    a->error.assign(static_cast<std::size_t>(std::max(length, 0)), '\0');
    if (length > 0) korvix_la_error(a->id, a->error.data());
    // libarchive tells a method it does not unpack by its errno, which the
    // module does not export; its message names it so.
    a->error_number = a->error.starts_with("Unsupported ") ? EILSEQ : 0;
}

void set_error(struct archive* a, const std::string& text) {
    a->error = text;
    a->has_error = true;
    a->error_number = 0;
}

// The member whole, or the status of the read that failed: from a buffer
// one byte longer than the header says, so that the module reads on to the
// member's end, where libarchive checks its CRC, and a member longer than
// its header is told by the byte past it. A member longer still is read
// again in a larger buffer, up to one byte past the most korvix unpacks.
void read_member(struct archive* a) {
    a->data_read = true;
    constexpr std::size_t most = korvix::archive::MEMBER_MAX + 1;
    std::size_t n = static_cast<std::size_t>(std::clamp<la_int64_t>(a->entry->size, 0, korvix::archive::MEMBER_MAX)) + 1;
    for (;;) {
        a->data.assign(n, 0);
        const int got = korvix_la_read(a->id, static_cast<int>(a->headers - 1), static_cast<int>(n), a->data.data(),
                                       COUNT_UNKNOWN);
        if (got == COUNT_UNKNOWN) {
            a->data.clear();
            set_error(a, "the page cannot tell how many bytes it unpacks to");
            a->data_status = ARCHIVE_FATAL;
            return;
        }
        if (got < 0) {
            a->data.clear();
            take_error(a);
            a->data_status = got;
            return;
        }
        a->data.resize(static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < n || n == most) return;
        n = std::min(most, std::max(n * 2, std::size_t{64} << 10));
    }
}

}  // namespace

extern "C" {

struct archive* archive_read_new(void) { return new struct archive; }

int archive_read_support_format_lha(struct archive*) { return ARCHIVE_OK; }
int archive_read_support_format_zip(struct archive*) { return ARCHIVE_OK; }

// Names are read in the "C" locale, which leaves them as the archive's
// bytes: the ISO-8859-1 asked for.
int archive_read_set_options(struct archive*, const char*) { return ARCHIVE_OK; }

int archive_read_open_memory(struct archive* a, const void* data, size_t size) {
    a->id = korvix_la_open(data, size);
    if (!a->id) {
        set_error(a, "out of memory");
        return ARCHIVE_FATAL;
    }
    take_error(a);
    return a->has_error ? ARCHIVE_FATAL : ARCHIVE_OK;
}

int archive_read_next_header(struct archive* a, struct archive_entry** entry) {
    delete a->entry;
    a->entry = nullptr;
    a->data_read = false;
    a->data.clear();
    a->served = 0;
    const int status = korvix_la_next(a->id);
    if (status == 0) return ARCHIVE_EOF;
    if (status < 0) {
        take_error(a);
        return ARCHIVE_FATAL;
    }
    ++a->headers;
    a->entry = new struct archive_entry;
    const int length = korvix_la_entry_path(a->id, nullptr);
    if (length >= 0) {
        a->entry->path.assign(static_cast<std::size_t>(length), '\0');
        if (length > 0) korvix_la_entry_path(a->id, a->entry->path.data());
        a->entry->path_utf8 = korvix::io::latin1_to_utf8(a->entry->path);
    }
    if (const int utf8 = korvix_la_entry_utf8_path(a->id, nullptr); utf8 >= 0) {
        a->entry->path_utf8.assign(static_cast<std::size_t>(utf8), '\0');
        if (utf8 > 0) korvix_la_entry_utf8_path(a->id, a->entry->path_utf8.data());
    }
    a->entry->type = static_cast<unsigned>(korvix_la_entry_type(a->id));
    a->entry->size = static_cast<la_int64_t>(korvix_la_entry_size(a->id));
    a->entry->encrypted = korvix_la_entry_encrypted(a->id) != 0;
    *entry = a->entry;
    return ARCHIVE_OK;
}

la_ssize_t archive_read_data(struct archive* a, void* into, size_t size) {
    if (!a->entry) return ARCHIVE_FATAL;
    if (!a->data_read) read_member(a);
    if (a->data_status != ARCHIVE_OK) return a->data_status;
    const std::size_t count = std::min(size, a->data.size() - a->served);
    std::memcpy(into, a->data.data() + a->served, count);
    a->served += count;
    return static_cast<la_ssize_t>(count);
}

int archive_read_free(struct archive* a) {
    if (!a) return ARCHIVE_OK;
    if (a->id) korvix_la_close(a->id);
    delete a->entry;
    delete a;
    return ARCHIVE_OK;
}

int archive_errno(struct archive* a) { return a->error_number; }
const char* archive_error_string(struct archive* a) { return a->has_error ? a->error.c_str() : nullptr; }

__LA_MODE_T archive_entry_filetype(struct archive_entry* e) { return e->type; }
int archive_entry_is_encrypted(struct archive_entry* e) { return e->encrypted ? 1 : 0; }
const char* archive_entry_pathname(struct archive_entry* e) { return e->path.c_str(); }
const char* archive_entry_pathname_utf8(struct archive_entry* e) { return e->path_utf8.c_str(); }
la_int64_t archive_entry_size(struct archive_entry* e) { return e->size; }
// The module does not say; every LHA header and a ZIP's central directory
// carry the size.
int archive_entry_size_is_set(struct archive_entry*) { return 1; }

}  // extern "C"
