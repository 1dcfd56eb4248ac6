/*
 * Recognises, lists and unpacks archives held in memory. libarchive reads an archive only
 * forwards, so list_members and extract_member each open a reader of their own: the first notes at
 * which header a member stood, the second steps through the headers again up to that count. Both
 * must therefore be given the same bytes. While they read, a utf8_names guard sets the thread's
 * locale, and stored_path turns names back to ISO-8859-1. Built without libarchive, both calls
 * refuse, while recognise_archive still works.
 */
#include "archive/install_archive.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "io/shown_text.h"

#ifdef KORVIX_HAVE_LIBARCHIVE
#include "archive/libarchive_loader.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#endif

namespace korvix::archive {

namespace {

std::string archive_named(const std::string& shown) { return "'" + io::escaped(shown) + "'"; }

// A head that ends inside the magic is no match rather than a read past its end. The cast compares
// bytes as unsigned, since char may be signed.
bool starts_with(std::span<const std::uint8_t> head, std::size_t at, std::string_view magic) {
    if (head.size() < at + magic.size()) return false;
    return std::equal(magic.begin(), magic.end(), head.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char m, std::uint8_t b) { return static_cast<std::uint8_t>(m) == b; });
}

#ifdef KORVIX_HAVE_LIBARCHIVE

std::string member_named(const std::string& shown, const std::string& path) {
    return archive_named(shown) + " member '" + io::shown_latin1(path) + "'";
}

// Why a member's path would lead out of the archive, or nothing. The Amiga
// takes "name:" as a volume and a leading "/" as the parent folder.
std::optional<std::string> leaves_archive(std::string_view raw) {
    // Expects '\' already turned into '/', as list_members does, because the parts below are split
    // at '/' alone.
    if (raw.starts_with('/') || raw.starts_with('\\')) return "its path is absolute";
    if (raw.find(':') != std::string_view::npos) return "its path names a volume";
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t end = raw.find('/', start);
        if (end == std::string_view::npos) end = raw.size();
        // The whole part is compared: "a/.." is refused on the second round, while "a/..b" passes
        // as an ordinary name.
        if (raw.substr(start, end - start) == "..") return "its path climbs out of the archive";
        start = end + 1;
    }
    return std::nullopt;
}

// The path with empty and "." parts dropped.
std::string normalised(std::string_view raw) {
    // "a//./b/" becomes "a/b", and "./" becomes an empty path, which list_members leaves out. The
    // trailing slash that marks a folder is lost here, so it has to be looked for in the raw path.
    std::string path;
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t end = raw.find('/', start);
        if (end == std::string_view::npos) end = raw.size();
        const std::string_view part = raw.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!path.empty()) path += '/';
            path += part;
        }
        start = end + 1;
    }
    return path;
}

// Frees the reader on every return, the early refusals included; unique_ptr does not call it for
// null.
struct archive_closer {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using reader = std::unique_ptr<struct archive, archive_closer>;

// The text belongs to the archive, so it has to be copied out while the reader is still open. A
// null or empty text gets a general phrase, so that a refusal never ends in a bare colon.
std::string reason(struct archive* a) {
    const char* text = archive_error_string(a);
    return text && *text ? io::escaped(text) : "it cannot be read";
}

// libarchive turns every name into the locale's characters, and fails on
// any it cannot turn; korvix runs in the C locale. While a guard lives, this
// thread reads names in UTF-8, from which they go back to ISO-8859-1.
class utf8_names {
public:
    // Without a C.UTF-8 locale on the system made_ stays null, the thread keeps the locale it had,
    // and the destructor has nothing to undo.
    utf8_names() : made_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
        if (made_) before_ = uselocale(made_);
    }
    ~utf8_names() {
        if (!made_) return;
        // The old locale goes back first: freeing one that the thread still uses is undefined.
        uselocale(before_);
        freelocale(made_);
    }
    // A copy would free the same locale twice.
    utf8_names(const utf8_names&) = delete;
    utf8_names& operator=(const utf8_names&) = delete;

private:
    locale_t made_;
    locale_t before_ = nullptr;
};

result<reader> open_reader(std::span<const std::uint8_t> data, const std::string& shown) {
    // Asked before any libarchive call, so that an absent library is told by its own message and
    // not as lack of memory.
    if (auto missing = libarchive_missing()) return failure{"cannot read " + archive_named(shown) + ": " + *missing};
    reader a(archive_read_new());
    if (!a) return failure{"cannot read " + archive_named(shown) + ": out of memory"};
    // The formats come before the options, which libarchive hands to the formats enabled by then,
    // and both come before the open. Only these two are enabled, so other kinds of archive fail to
    // read.
    archive_read_support_format_lha(a.get());
    archive_read_support_format_zip(a.get());
    // Amiga archivers write names in ISO-8859-1 and mark no character set;
    // a ZIP member flagged as UTF-8 is still read as UTF-8.
    archive_read_set_options(a.get(), "hdrcharset=ISO-8859-1");
    // libarchive reads from this memory without copying it, so data has to outlive the reader
    // returned.
    if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
        return failure{archive_named(shown) + " cannot be read: " + reason(a.get())};
    }
    return a;
}

// The member's path in ISO-8859-1, or nothing for a name that no Amiga
// could have written (a ZIP's UTF-8 name outside ISO-8859-1): such a member
// is none of the game's.
std::optional<std::string> stored_path(struct archive_entry* entry) {
    const char* utf8 = archive_entry_pathname_utf8(entry);
    // The UTF-8 form is null when libarchive could not convert the name; the plain form is then
    // tried in its place.
    if (!utf8) utf8 = archive_entry_pathname(entry);
    if (!utf8) return std::nullopt;
    io::latin1_name name = io::latin1_from_typed(utf8);
    if (!name.unholdable.empty()) return std::nullopt;
    return name.text;
}

#endif

}  // namespace

std::optional<archive_kind> recognise_archive(std::span<const std::uint8_t> head) {
    if (starts_with(head, 0, "PK\x03\x04")) return archive_kind::zip;
    // "-lh5-" fills offsets 2 to 6, so 7 bytes are enough to see the closing '-'. An empty or
    // shorter head is simply not recognised.
    if (head.size() >= 7 && (starts_with(head, 2, "-lh") || starts_with(head, 2, "-lz")) && head[6] == '-') {
        return archive_kind::lha;
    }
    return std::nullopt;
}

const char* archive_kind_text(archive_kind kind) {
    return kind == archive_kind::lha ? "an LHA archive" : "a ZIP archive";
}

#ifdef KORVIX_HAVE_LIBARCHIVE

bool can_read_archives() { return true; }

result<listing> list_members(std::span<const std::uint8_t> data, const std::string& shown) {
    // Declared before the reader, so it is destroyed after it, and the locale holds for every
    // libarchive call made here.
    const utf8_names names;
    auto opened = open_reader(data, shown);
    if (!opened) return opened.error();
    struct archive* a = opened.value().get();
    listing found;
    struct archive_entry* entry = nullptr;
    // Counts headers, not members listed: one skipped below still takes a number, because
    // extract_member counts them all. Otherwise a skipped name would shift every later member by
    // one.
    for (std::size_t index = 0;; ++index) {
        const int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF) break;
        // A warning is a name that the locale could not convert: the name
        // is still there.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            const std::string where = found.members.empty()
                                          ? archive_named(shown) + " is damaged at its first member"
                                          : archive_named(shown) + " is damaged after member '" +
                                                io::shown_latin1(found.members.back().path) + "'";
            found.cut_short = failure{where + ": " + reason(a)};
            // With nothing listed the damage is the whole answer; with some members found they are
            // returned, and cut_short tells the caller that the list is not complete.
            if (found.members.empty()) return *found.cut_short;
            break;
        }
        // Exactly 65536 members pass; one more header after them refuses the archive instead of
        // cutting the list short.
        if (found.members.size() == MEMBERS_MAX) {
            return failure{archive_named(shown) + " has more than " + std::to_string(MEMBERS_MAX) +
                           " members, more than any install"};
        }
        auto path = stored_path(entry);
        if (!path) continue;
        std::string raw = *path;
        // Done before the check, so that "..\name" is seen as a climb out of the archive.
        std::replace(raw.begin(), raw.end(), '\\', '/');
        if (auto why = leaves_archive(raw)) {
            // One such path refuses the whole archive, not just its member.
            return failure{member_named(shown, raw) + " is refused: " + *why};
        }
        member m;
        m.path = normalised(raw);
        m.folder = archive_entry_filetype(entry) == AE_IFDIR || raw.ends_with('/');
        m.size = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
        m.index = index;
        if (!m.path.empty()) found.members.push_back(std::move(m));
    }
    return found;
}

result<io::bytes> extract_member(std::span<const std::uint8_t> data, const std::string& shown, const member& wanted) {
    const std::string named = member_named(shown, wanted.path);
    // Checked before the archive is opened, and it also bounds the reserve below, which takes the
    // header's size at its word.
    if (wanted.size > MEMBER_MAX) {
        return failure{named + " is refused: " + std::to_string(wanted.size) + " bytes, more than the " +
                       std::to_string(MEMBER_MAX) + " korvix unpacks"};
    }
    const utf8_names names;
    auto opened = open_reader(data, shown);
    if (!opened) return opened.error();
    struct archive* a = opened.value().get();
    struct archive_entry* entry = nullptr;
    // Reading a header skips whatever data of the member before was left unread. Index 2 takes
    // three headers, hence <=, and leaves the reader at the start of the wanted member's data.
    for (std::size_t index = 0; index <= wanted.index; ++index) {
        const int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF) return failure{named + " is missing from the archive: it ended before it"};
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            return failure{archive_named(shown) + " is damaged before member '" + io::shown_latin1(wanted.path) +
                           "': " + reason(a)};
        }
    }
    if (archive_entry_is_encrypted(entry)) return failure{named + " is refused: it is encrypted"};
    io::bytes out;
    out.reserve(static_cast<std::size_t>(wanted.size));
    std::uint8_t chunk[64 * 1024];
    for (;;) {
        const la_ssize_t got = archive_read_data(a, chunk, sizeof chunk);
        if (got == 0) break;
        // A method libarchive does not unpack (-lh1-, -lzs-) is told as a
        // format error (ARCHIVE_ERRNO_FILE_FORMAT, which is EILSEQ where
        // korvix builds with libarchive), no damage of the member.
        if (got == ARCHIVE_WARN && archive_errno(a) == EILSEQ) {
            return failure{named + " cannot be unpacked: " + reason(a)};
        }
        if (got < 0) return failure{named + " is damaged: " + reason(a)};
        // Counted again while unpacking, since the header may give no size or a wrong one. Tested
        // before the chunk is added, so out never grows past MEMBER_MAX; exactly 16777216 bytes
        // still pass.
        if (out.size() + static_cast<std::size_t>(got) > MEMBER_MAX) {
            return failure{named + " is refused: it unpacks to more than the " + std::to_string(MEMBER_MAX) +
                           " bytes korvix unpacks"};
        }
        out.insert(out.end(), chunk, chunk + got);
    }
    // Only a size the header gives can be compared: an unset one is listed as 0 and would make any
    // member with data look damaged.
    if (archive_entry_size_is_set(entry) && out.size() != wanted.size) {
        return failure{named + " is damaged: it unpacks to " + std::to_string(out.size()) + " bytes, its header says " +
                       std::to_string(wanted.size)};
    }
    return out;
}

#else

bool can_read_archives() { return false; }

result<listing> list_members(std::span<const std::uint8_t>, const std::string& shown) {
    return failure{archive_named(shown) + " is an install archive, which this build of korvix cannot read (it has "
                                          "no libarchive); unpack it and name the folder"};
}

result<io::bytes> extract_member(std::span<const std::uint8_t> data, const std::string& shown, const member&) {
    // list_members always fails in this build, so there is an error to take without asking first.
    auto listed = list_members(data, shown);
    return listed.error();
}

#endif

}  // namespace korvix::archive
