#include "places/folder_commit.h"

#include <algorithm>

#include "amiga/big_endian.h"
#include "hard_disk/journal.h"

#ifdef KORVIX_HAVE_ZLIB
#include <zlib.h>
#endif

namespace korvix::io {

namespace {

void put_u64be(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t value) {
    put_u32be(bytes, at, static_cast<std::uint32_t>(value >> 32));
    put_u32be(bytes, at + 4, static_cast<std::uint32_t>(value));
}

std::uint64_t get_u64be(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint64_t{get_u32be(bytes, at)} << 32 | get_u32be(bytes, at + 4);
}

// The longest record korvix reads: a level set's record is about 9 KB.
constexpr std::size_t INTENT_MOST_BYTES = 1u << 20;

// Removes what a commit wrote before its first rename; the targets were
// never touched.
void remove_written(folder_medium& medium, std::span<const std::string> temporaries, bool record) {
    for (const std::string& name : temporaries) {
        if (!name.empty()) (void)medium.remove(name);
    }
    if (record) (void)medium.remove(medium.record_name());
}

std::string list_of(const std::vector<std::string>& shown) {
    if (shown.empty()) return "none";
    std::string text;
    for (const std::string& name : shown) text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

// CRC-32, as zip computes it: zlib's is many times faster than a table a
// byte at a time over a level set's 430 KB (a third of a dal's
// instructions), and gives the same values, so a record reads the same
// with or without it.
std::uint32_t data_checksum(std::span<const std::uint8_t> data) {
#ifdef KORVIX_HAVE_ZLIB
    uLong crc = ::crc32(0L, Z_NULL, 0);
    for (std::size_t at = 0; at < data.size();) {
        const auto chunk = static_cast<uInt>(std::min<std::size_t>(data.size() - at, 1u << 30));
        crc = ::crc32(crc, data.data() + at, chunk);
        at += chunk;
    }
    return static_cast<std::uint32_t>(crc);
#else
    return disk_image::journal_checksum(data);
#endif
}

std::vector<std::uint8_t> encode_intent(std::span<const intended_rename> renames) {
    std::size_t names = 0;
    for (const intended_rename& r : renames) names += r.temporary.size() + r.target.size();
    const std::size_t names_at = intent_header::size + renames.size() * intent_entry::size;
    std::vector<std::uint8_t> bytes(names_at + names + intent_trailer::size);
    const std::span<std::uint8_t> all(bytes);
    std::copy(std::begin(INTENT_MAGIC), std::end(INTENT_MAGIC), bytes.begin() + intent_header::magic);
    put_u32be(all, intent_header::version, INTENT_VERSION);
    put_u32be(all, intent_header::entry_count, static_cast<std::uint32_t>(renames.size()));
    put_u32be(all, intent_header::names_size, static_cast<std::uint32_t>(names));
    std::size_t name_at = names_at;
    for (std::size_t i = 0; i < renames.size(); ++i) {
        const intended_rename& r = renames[i];
        const std::size_t at = intent_header::size + i * intent_entry::size;
        put_u64be(all, at + intent_entry::data_size, r.size);
        put_u32be(all, at + intent_entry::data_crc32, r.crc32);
        put_u16be(all, at + intent_entry::temporary_length, static_cast<std::uint16_t>(r.temporary.size()));
        put_u16be(all, at + intent_entry::target_length, static_cast<std::uint16_t>(r.target.size()));
        for (const std::string* name : {&r.temporary, &r.target}) {
            std::copy(name->begin(), name->end(), bytes.begin() + static_cast<std::ptrdiff_t>(name_at));
            name_at += name->size();
        }
    }
    const std::size_t trailer = bytes.size() - intent_trailer::size;
    put_u32be(all, trailer + intent_trailer::crc32, data_checksum(all.first(trailer)));
    return bytes;
}

decoded_intent decode_intent(std::span<const std::uint8_t> bytes) {
    decoded_intent decoded;
    if (bytes.size() < intent_header::size + intent_trailer::size) return decoded;
    if (!std::equal(std::begin(INTENT_MAGIC), std::end(INTENT_MAGIC), bytes.begin() + intent_header::magic)) {
        return decoded;
    }
    const std::uint64_t count = get_u32be(bytes, intent_header::entry_count);
    const std::uint64_t names = get_u32be(bytes, intent_header::names_size);
    if (count > INTENT_MOST_ENTRIES || names > 2 * INTENT_MOST_ENTRIES * INTENT_MOST_NAME) return decoded;
    const std::uint64_t names_at = intent_header::size + count * intent_entry::size;
    if (bytes.size() != names_at + names + intent_trailer::size) return decoded;
    const std::size_t trailer = bytes.size() - intent_trailer::size;
    if (get_u32be(bytes, trailer + intent_trailer::crc32) != data_checksum(bytes.first(trailer))) return decoded;
    // A later korvix may lay the record out otherwise; its checksum is
    // right, so it is no torn record of this one.
    if (get_u32be(bytes, intent_header::version) != INTENT_VERSION || get_u32be(bytes, intent_header::reserved) != 0) {
        decoded.what = decoded_intent::state::unknown_version;
        return decoded;
    }
    std::size_t name_at = static_cast<std::size_t>(names_at);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = intent_header::size + i * intent_entry::size;
        intended_rename r;
        r.size = get_u64be(bytes, at + intent_entry::data_size);
        r.crc32 = get_u32be(bytes, at + intent_entry::data_crc32);
        const std::size_t lengths[2] = {get_u16be(bytes, at + intent_entry::temporary_length),
                                        get_u16be(bytes, at + intent_entry::target_length)};
        for (int k = 0; k < 2; ++k) {
            if (lengths[k] == 0 || lengths[k] > INTENT_MOST_NAME || name_at + lengths[k] > trailer ||
                r.size > INTENT_MOST_DATA) {
                return {};
            }
            (k == 0 ? r.temporary : r.target).assign(bytes.begin() + static_cast<std::ptrdiff_t>(name_at),
                                                     bytes.begin() + static_cast<std::ptrdiff_t>(name_at + lengths[k]));
            name_at += lengths[k];
        }
        decoded.renames.push_back(std::move(r));
    }
    if (name_at != trailer) return {};
    decoded.what = decoded_intent::state::whole;
    return decoded;
}

folder_commit commit_folder(folder_medium& medium, std::span<const planned_file> files, std::size_t jobs) {
    folder_commit outcome;
    outcome.jobs.assign(jobs, std::nullopt);
    std::vector<std::string> temporaries(files.size());
    std::vector<bool> left_out(jobs, false);
    const auto fail_all = [&](const failure& why) {
        for (std::size_t j = 0; j < jobs; ++j) {
            if (!left_out[j]) outcome.jobs[j] = why;
        }
        return outcome;
    };

    // 1. Every temporary is written. A job whose file cannot be (a full
    //    disk, a file-size limit) is left out and its files removed; a signal
    //    stops them all. A crash leaves hidden temporaries and no record: the
    //    next run removes them.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const planned_file& file = files[i];
        if (left_out[file.job]) continue;
        auto written = medium.write_temporary(i, file.target, file.data);
        if (written) {
            temporaries[i] = written.value();
            continue;
        }
        if (written.error().interrupted) {
            remove_written(medium, temporaries, false);
            return fail_all(written.error());
        }
        left_out[file.job] = true;
        outcome.jobs[file.job] = written.error();
        for (std::size_t k = 0; k < i; ++k) {
            if (files[k].job == file.job && !temporaries[k].empty()) {
                (void)medium.remove(temporaries[k]);
                temporaries[k].clear();
            }
        }
    }
    std::vector<std::size_t> kept;
    std::size_t targets = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (left_out[files[i].job]) continue;
        kept.push_back(i);
        if (!files[i].backup) ++targets;
    }
    if (kept.empty()) return outcome;

    // 2. The record, unless a single file is replaced: one rename needs no
    //    record, as it lands whole or not at all (a backup renamed before it
    //    holds the file as it still is). A crash leaves the record, which
    //    the next run finds torn or with a temporary that is not on the disk,
    //    and discards.
    const bool record = targets > 1;
    std::vector<std::string> to_flush;
    for (std::size_t i : kept) to_flush.push_back(temporaries[i]);
    if (record) {
        std::vector<intended_rename> renames;
        for (std::size_t i : kept) {
            renames.push_back({temporaries[i], files[i].target, files[i].data.size(), data_checksum(files[i].data)});
        }
        if (auto created = medium.create_record(encode_intent(renames)); !created) {
            remove_written(medium, temporaries, true);
            return fail_all(created.error());
        }
        to_flush.push_back(medium.record_name());
    }
    // 3. The temporaries and the record are flushed in one round: the
    //    record's checksums tell the next run whether every temporary reached
    //    the disk, so it needs no flush of its own before them.
    if (auto flushed = medium.flush_files(to_flush); !flushed) {
        remove_written(medium, temporaries, record);
        return fail_all(flushed.error());
    }
    if (auto may = medium.may_rename(); !may) {
        remove_written(medium, temporaries, record);
        return fail_all(may.error());
    }
    // 4. The folders, so that the record and the temporaries have their names
    //    on the disk. From here on a crash leaves a record whose temporaries
    //    are whole, and the next run completes the renames.
    if (record) {
        if (auto flushed = medium.flush_folders(); !flushed) {
            remove_written(medium, temporaries, record);
            return fail_all(flushed.error());
        }
    }
    // 5. The renames, in order, backups before the files they keep. A crash
    //    leaves some done and the record: the next run does the rest.
    for (std::size_t n = 0; n < kept.size(); ++n) {
        const std::size_t i = kept[n];
        auto renamed = medium.rename(temporaries[i], files[i].target);
        if (renamed) {
            temporaries[i].clear();
            continue;
        }
        // The job met a disk that failed between one moment and the next: the
        // line names which of its files are new and which still old.
        std::vector<std::string> now_new, still_old;
        for (std::size_t k : kept) {
            if (files[k].job != files[i].job || files[k].backup) continue;
            (temporaries[k].empty() ? now_new : still_old).push_back(medium.shown(files[k].target));
        }
        failure why{renamed.error().message + " (new: " + list_of(now_new) + "; still old: " + list_of(still_old) + ")"};
        if (record) {
            why.message += "; the next korvix run that opens the folder puts the rest in place";
        } else {
            remove_written(medium, temporaries, false);
        }
        for (std::size_t k = n; k < kept.size(); ++k) outcome.jobs[files[kept[k]].job] = why;
        return outcome;
    }
    // 6. The folders again, so that the renames last: the jobs are durable,
    //    and only now may their reports be printed. A crash before it ends
    //    leaves the record, and the next run finds every rename done or does
    //    the rest.
    if (auto flushed = medium.flush_folders(); !flushed) fail_all(flushed.error());
    // 7. The record goes. A crash that loses the removal leaves a record
    //    whose temporaries are all gone, which the next run removes unseen.
    if (record) (void)medium.remove(medium.record_name());
    return outcome;
}

result<intent_recovery> recover_folder(folder_medium& medium, bool only_look) {
    intent_recovery found;
    auto record = medium.read(medium.record_name(), INTENT_MOST_BYTES + 1);
    if (!record) return record.error();
    if (!record.value()) return found;
    const decoded_intent decoded = decode_intent(*record.value());
    if (decoded.what == decoded_intent::state::unknown_version) {
        found.what = intent_recovery::outcome::unknown_version;
        return found;
    }
    if (decoded.what == decoded_intent::state::torn) {
        // Cut off before the record was durable, so before any rename.
        found.what = only_look ? intent_recovery::outcome::would_discard : intent_recovery::outcome::discarded;
        if (only_look) return found;
        medium.remove_leftovers();
        if (auto removed = medium.remove(medium.record_name()); !removed) return removed.error();
        return found;
    }

    // Each temporary is whole, gone (renamed, if its target holds its
    // bytes) or lost: one that never reached the disk, so the run was cut
    // off before its first rename.
    std::vector<bool> whole(decoded.renames.size(), false);
    std::size_t present = 0;
    bool lost = false;
    const auto holds = [](const std::optional<bytes>& data, const intended_rename& r) {
        return data && data->size() == r.size && data_checksum(*data) == r.crc32;
    };
    for (std::size_t i = 0; i < decoded.renames.size(); ++i) {
        const intended_rename& r = decoded.renames[i];
        auto temporary = medium.read(r.temporary, static_cast<std::size_t>(r.size) + 1);
        if (!temporary) return temporary.error();
        if (temporary.value()) {
            ++present;
            whole[i] = holds(temporary.value(), r);
            lost = lost || !whole[i];
            continue;
        }
        auto target = medium.read(r.target, static_cast<std::size_t>(r.size) + 1);
        if (!target) return target.error();
        lost = lost || !holds(target.value(), r);
    }

    if (!lost && present > 0) {
        found.what = only_look ? intent_recovery::outcome::would_complete : intent_recovery::outcome::completed;
        found.files = present;
        if (only_look) {
            for (std::size_t i = 0; i < decoded.renames.size(); ++i) {
                if (whole[i]) found.would_rename.push_back(decoded.renames[i]);
            }
            return found;
        }
        for (std::size_t i = 0; i < decoded.renames.size(); ++i) {
            if (!whole[i]) continue;
            if (auto renamed = medium.rename(decoded.renames[i].temporary, decoded.renames[i].target); !renamed) {
                return renamed.error();
            }
        }
        if (auto flushed = medium.flush_folders(); !flushed) return flushed.error();
    } else if (present > 0) {
        found.what = only_look ? intent_recovery::outcome::would_discard : intent_recovery::outcome::discarded;
        if (only_look) return found;
        for (const intended_rename& r : decoded.renames) (void)medium.remove(r.temporary);
    } else if (only_look) {
        found.what = intent_recovery::outcome::stale;
        return found;
    }
    if (auto removed = medium.remove(medium.record_name()); !removed) return removed.error();
    return found;
}

}  // namespace korvix::io
