/*
 * Builds a new ZIP in memory from the bytes of an old one, leaving out some members and adding
 * others. With libarchive, rewrite_zip walks the old archive with a reader and passes what it
 * keeps, then the added files, through write_entry to a writer, whose output append gathers in one
 * buffer. The first failure gives up the whole result and returns a message naming the archive.
 * Without libarchive, rewrite_zip does nothing but report that it cannot write.
 */
#include "archive/zip_writer.h"

#include <algorithm>
#include <memory>

#include "archive/install_archive.h"
#include "io/shown_text.h"

#ifdef KORVIX_HAVE_LIBARCHIVE
#include "archive/libarchive_loader.h"

#include <archive.h>
#include <archive_entry.h>
#endif

namespace korvix::archive {

namespace {

std::string archive_named(const std::string& shown) { return "'" + io::escaped(shown) + "'"; }

#ifdef KORVIX_HAVE_LIBARCHIVE

// Only a to z are folded, whatever the locale: "Save.dat" equals "SAVE.DAT", while bytes outside
// ASCII must match exactly. Giving std::equal both ends makes names of different lengths unequal.
bool same_dos_name(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        return up(x) == up(y);
    });
}

struct reader_closer {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
// archive_write_free skips the close of an archive that a failed write left
// fatal, and with it the freeing of the output's buffer; closing first
// frees it whatever the state.
struct writer_closer {
    void operator()(struct archive* a) const {
        archive_write_close(a);
        archive_write_free(a);
    }
};
struct entry_closer {
    void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// The text belongs to the archive, so it is copied into a string before the caller's return frees
// that archive. A null or empty text gets a general reason instead.
std::string reason(struct archive* a) {
    const char* text = archive_error_string(a);
    return text && *text ? io::escaped(text) : "it cannot be read";
}

// libarchive calls this with the pointer given to archive_write_open, here the output buffer.
// Returning the full size tells it that nothing is left to write again.
la_ssize_t append(struct archive*, void* out, const void* data, std::size_t size) {
    auto& to = *static_cast<io::bytes*>(out);
    const auto* from = static_cast<const std::uint8_t*>(data);
    to.insert(to.end(), from, from + size);
    return static_cast<la_ssize_t>(size);
}

// The size has to be set before the header is written, since libarchive takes no more data for an
// entry than its size announces. A warning on the header counts as a failure, and so does a short
// write. Folders and empty files have no data, and for them the header is enough.
result<done> write_entry(struct archive* w, struct archive_entry* entry, const io::bytes& data,
                         const std::string& shown) {
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    if (archive_write_header(w, entry) != ARCHIVE_OK ||
        (!data.empty() && archive_write_data(w, data.data(), data.size()) != static_cast<la_ssize_t>(data.size()))) {
        return failure{"cannot write the new " + archive_named(shown) + ": " + reason(w)};
    }
    return done{};
}

#endif

}  // namespace

#ifdef KORVIX_HAVE_LIBARCHIVE

// An empty old makes an archive of the added files alone. The added paths are not compared with
// the members kept, so a caller replacing a member must name it in dropped too, or the result
// holds both.
result<io::bytes> rewrite_zip(std::span<const std::uint8_t> old, const std::string& shown,
                              const std::vector<std::string>& dropped, std::span<const zip_entry> added) {
    if (auto missing = libarchive_missing()) return failure{"cannot write " + archive_named(shown) + ": " + *missing};
    // Declared before the writer so that it outlives it: on an early return the writer's closer
    // may still flush data through append into this buffer.
    io::bytes out;
    std::unique_ptr<struct archive, writer_closer> w(archive_write_new());
    if (!w) return failure{"cannot write the new " + archive_named(shown) + ": out of memory"};
    archive_write_set_format_zip(w.get());
    // DOSBox Pure writes its save zips stored, and reads them back without
    // unpacking a whole file to seek in it.
    archive_write_set_options(w.get(), "zip:compression=store");
    // Keeps libarchive from padding the last block, so the buffer ends where the ZIP does.
    archive_write_set_bytes_in_last_block(w.get(), 1);
    if (archive_write_open(w.get(), &out, nullptr, append, nullptr) != ARCHIVE_OK) {
        return failure{"cannot write the new " + archive_named(shown) + ": " + reason(w.get())};
    }

    if (!old.empty()) {
        std::unique_ptr<struct archive, reader_closer> r(archive_read_new());
        if (!r) return failure{"cannot read " + archive_named(shown) + ": out of memory"};
        archive_read_support_format_zip(r.get());
        if (archive_read_open_memory(r.get(), old.data(), old.size()) != ARCHIVE_OK) {
            return failure{archive_named(shown) + " cannot be read: " + reason(r.get())};
        }
        // The entry belongs to the reader and is good only until the next header, so the name
        // wanted for later messages is kept in previous.
        struct archive_entry* entry = nullptr;
        std::string previous;
        for (std::size_t n = 0;; ++n) {
            const int status = archive_read_next_header(r.get(), &entry);
            if (status == ARCHIVE_EOF) break;
            // A warning still comes with a usable entry, so the member is kept.
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
                return failure{archive_named(shown) + " is damaged" +
                               (previous.empty() ? std::string(" at its first member") : " after member '" + previous + "'") +
                               ": " + reason(r.get())};
            }
            // n is the number of members before this one, dropped ones included. Exactly
            // MEMBERS_MAX members pass, because the end is met before this test.
            if (n == MEMBERS_MAX) {
                return failure{archive_named(shown) + " has more than " + std::to_string(MEMBERS_MAX) + " members"};
            }
            const char* raw = archive_entry_pathname(entry);
            // libarchive gives no plain name when it cannot convert it to the current locale; the
            // UTF-8 form may still exist.
            if (!raw) raw = archive_entry_pathname_utf8(entry);
            const std::string path = raw ? raw : "";
            const std::string named = archive_named(shown) + " member '" + io::escaped(path) + "'";
            if (path.empty()) {
                return failure{archive_named(shown) + " is refused: a member after " +
                               (previous.empty() ? std::string("none") : "'" + previous + "'") +
                               " has a name korvix cannot read"};
            }
            previous = io::escaped(path);
            if (archive_entry_is_encrypted(entry)) return failure{named + " is refused: it is encrypted"};
            const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
            if (!folder && archive_entry_filetype(entry) != AE_IFREG) {
                return failure{named + " is refused: it is neither a file nor a folder"};
            }
            // The whole path is compared, so naming a folder does not drop the members below it.
            // The checks above come first: an encrypted member is refused even if it was to be
            // dropped.
            const bool drop = std::any_of(dropped.begin(), dropped.end(),
                                          [&](const std::string& d) { return same_dos_name(d, path); });
            // The data is left unread, and the reader skips it on the way to the next header.
            if (drop) continue;
            io::bytes data;
            std::uint8_t chunk[64 * 1024];
            for (;;) {
                const la_ssize_t got = archive_read_data(r.get(), chunk, sizeof chunk);
                if (got == 0) break;
                if (got < 0) return failure{named + " is damaged: " + reason(r.get())};
                // Counts the bytes really unpacked, not the size the header gives, and does so
                // before they are added: data never grows past MEMBER_MAX, and a member of exactly
                // that size is kept.
                if (data.size() + static_cast<std::size_t>(got) > MEMBER_MAX) {
                    return failure{named + " is refused: it unpacks to more than the " + std::to_string(MEMBER_MAX) +
                                   " bytes korvix unpacks"};
                }
                data.insert(data.end(), chunk, chunk + got);
            }
            // A fresh entry of the fields a save zip's entry has: whatever
            // else a damaged header claims goes no further.
            std::unique_ptr<struct archive_entry, entry_closer> kept(archive_entry_new());
            archive_entry_copy_pathname(kept.get(), path.c_str());
            archive_entry_set_filetype(kept.get(), folder ? AE_IFDIR : AE_IFREG);
            archive_entry_set_perm(kept.get(), folder ? 0755 : 0644);
            archive_entry_set_mtime(kept.get(), archive_entry_mtime(entry), 0);
            if (auto written = write_entry(w.get(), kept.get(), data, shown); !written) return written.error();
        }
    }

    // Added files follow the kept members in the order given.
    for (const zip_entry& file : added) {
        std::unique_ptr<struct archive_entry, entry_closer> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), file.path.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_mtime(entry.get(), file.modified, 0);
        if (auto written = write_entry(w.get(), entry.get(), file.data, shown); !written) return written.error();
    }
    // Closing writes the ZIP's central directory through append, so out is complete only after
    // this. It is done here because the closer ignores the status; its own second close then has
    // nothing left to write.
    if (archive_write_close(w.get()) != ARCHIVE_OK) {
        return failure{"cannot write the new " + archive_named(shown) + ": " + reason(w.get())};
    }
    return out;
}

#else

result<io::bytes> rewrite_zip(std::span<const std::uint8_t>, const std::string& shown, const std::vector<std::string>&,
                              std::span<const zip_entry>) {
    return failure{"cannot write " + archive_named(shown) +
                   ": this build of korvix has no libarchive to write ZIP archives with"};
}

#endif

}  // namespace korvix::archive
