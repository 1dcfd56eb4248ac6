#include "places/image.h"

#include <algorithm>

#include "floppy/gzip.h"
#include "hard_disk/in_place.h"
#include "hard_disk/longs.h"
#include "floppy/overlay_files.h"
#include "io/binary_file.h"
#include "io/file_ops.h"
#include "places/folder_place.h"
#include "io/holders.h"
#include "io/paths.h"
#include "io/shown_text.h"

namespace korvix::disk_image {

namespace {

using amiga_disk::block;
using amiga_disk::BLOCK_SIZE;

// A gzip stream of a floppy is never much larger than the floppy itself:
// even stored without compression it adds a few bytes in 64 KB.
constexpr std::uint64_t PACKED_FLOPPY_MAX = HD_FLOPPY_SIZE + HD_FLOPPY_SIZE / 64;

hard_disk_block_taker& block_taker() {
    static hard_disk_block_taker taker;
    return taker;
}

bool is_file(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

// The boot block's DOS type decides the file system, whatever the partition
// table says.
result<done> check_file_system(const amiga_disk::block_source& blocks, const std::string& subject) {
    auto boot = blocks.read(0);
    if (!boot) return boot.error();
    const std::uint32_t dos_type = get_u32be(boot.value(), 0);
    if (!is_readable_dos_type(dos_type)) return unreadable_file_system(subject, dos_type);
    return done{};
}

result<opened_image> read_floppy(opened_image image, std::uint64_t size) {
    const bool packed = image.kind == image_kind::packed_floppy;
    if (packed && size > PACKED_FLOPPY_MAX) {
        return failure{io::quoted(image.path) + " is packed with gzip, and at " + std::to_string(size) +
                       " bytes is too large for a packed floppy"};
    }
    // Read whole, no more than the size it had when it was recognised; one
    // that came up short or longer, or was written meanwhile, is not the
    // image that was recognised.
    auto bytes = io::read_file(image.path, 0, size);
    if (!bytes) return bytes.error();
    if (bytes.value().size() != size) return changed_while_reading(image.path);
    if (auto same = unchanged_since(image.path, image.stamp); !same) return same.error();
    if (packed) {
        auto unpacked = gunzip_bounded(bytes.value(), HD_FLOPPY_SIZE, image.shown);
        if (!unpacked) return unpacked.error();
        auto kind = recognise_image(unpacked.value(), unpacked.value().size(), image.shown);
        if (!kind || kind.value() != image_kind::floppy) {
            return failure{io::quoted(image.path) + " is not an Amiga disk image: it unpacks to " +
                           std::to_string(unpacked.value().size()) + " bytes, which are not a DOS floppy"};
        }
        bytes = std::move(unpacked.value());
    }
    auto owned = std::make_unique<memory_blocks>(std::move(bytes.value()));
    image.floppy = owned.get();
    image.blocks = std::move(owned);
    return image;
}

}  // namespace

result<std::optional<image_path>> split_image_path(const std::filesystem::path& folder) {
    std::filesystem::path leading;
    std::vector<std::string> parts;
    bool in_image = false, climbs = false;
    std::string unholdable;  // the first typed character no Amiga name can hold
    std::size_t after = 0;  // elements after the image, empty and "." ones too
    for (const std::filesystem::path& part : folder) {
        if (in_image) {
            ++after;
            const std::string text = io::utf8_text(part);
            if (text.empty() || text == ".") continue;
            climbs = climbs || text == "..";
            io::latin1_name name = io::latin1_from_typed(text);
            if (unholdable.empty()) unholdable = name.unholdable;
            parts.push_back(std::move(name.text));
            continue;
        }
        leading /= part;
        // A regular file can hold no further parts, so the first one met is
        // also the longest.
        if (is_file(leading)) in_image = true;
    }
    if (!in_image) return std::optional<image_path>();
    // Cut from the argument itself, so that messages show the image as it
    // was typed: joining the parts again would change its separators.
    std::filesystem::path image = folder;
    for (std::size_t i = 0; i < after; ++i) image = image.parent_path();
    if (climbs) return failure{io::quoted(folder) + ": '..' cannot name a folder inside " + io::quoted(image)};
    if (!unholdable.empty()) {
        return failure{io::quoted(folder) + " cannot name a folder inside " + io::quoted(image) + ": '" +
                       io::escaped(unholdable) +
                       "' is not one of the ISO-8859-1 characters that Amiga names are made of"};
    }
    return std::optional<image_path>(image_path{image, parts});
}

namespace {

result<opened_image> open_recovered(const std::filesystem::path& path, std::span<const std::string> parts,
                                    recovered_image recovered, const io::overlay_choice& overlays);

}  // namespace

std::filesystem::path lock_folder_of(const std::filesystem::path& image) {
    auto real = io::final_target(image, "cannot open");
    return real ? real.value().parent_path() : image.parent_path();
}

result<opened_image> open_image(const std::filesystem::path& path, std::span<const std::string> parts, bool dry_run,
                                const io::overlay_choice& overlays) {
    // What an interrupted commit left is dealt with before a block is read.
    // A linked image keeps its journal beside the file the link leads to.
    auto real = io::final_target(path, "cannot open");
    if (!real) return real.error();
    auto recovered = recover_image(real.value(), dry_run);
    if (!recovered) return recovered.error();
    std::optional<std::string> notice = recovered.value().notice;
    auto opened = open_recovered(path, parts, std::move(recovered.value()), overlays);
    // An image put back as it was is told even when the job then fails on
    // it (a partition it does not have, say).
    if (!opened && notice) {
        failure why = opened.error();
        why.told_before.insert(why.told_before.begin(), *notice);
        return why;
    }
    return opened;
}

namespace {

result<opened_image> open_recovered(const std::filesystem::path& path, std::span<const std::string> parts,
                                    recovered_image recovered, const io::overlay_choice& overlays) {
    auto stamp = stamp_of(path);
    if (!stamp) return stamp.error();
    const std::uint64_t size = stamp.value().size;
    const std::string shown = io::utf8_text(path);
    auto head = io::read_file(path, 0, RECOGNITION_BYTES);
    if (!head) return head.error();
    if (head.value().size() < std::min<std::uint64_t>(size, RECOGNITION_BYTES)) return changed_while_reading(path);
    auto kind = recognise_image(head.value(), size, shown);
    if (!kind) return kind.error();

    opened_image image{kind.value(), path, io::escaped(shown), nullptr, std::nullopt,
                       std::vector<std::string>(parts.begin(), parts.end()), stamp.value(), nullptr, nullptr,
                       std::move(recovered.notice)};
    std::shared_ptr<const std::map<std::uint64_t, block>> pending;
    if (!recovered.pending.empty()) {
        pending = std::make_shared<const std::map<std::uint64_t, block>>(std::move(recovered.pending));
    }
    switch (image.kind) {
    case image_kind::floppy:
    case image_kind::packed_floppy: {
        auto floppy = read_floppy(std::move(image), size);
        if (!floppy) return floppy.error();
        return read_through_tracks(std::move(floppy.value()), overlays);
    }
    case image_kind::extended_floppy:
        return read_through_tracks(std::move(image), overlays);
    case image_kind::bare_partition: {
        auto blocks = file_blocks::open(path, 0, size / BLOCK_SIZE);
        if (!blocks) return blocks.error();
        blocks.value()->lay_over(pending);
        if (auto fs = check_file_system(*blocks.value(), io::quoted(path)); !fs) return fs.error();
        image.file = blocks.value().get();
        image.blocks = std::move(blocks.value());
        return image;
    }
    case image_kind::partitioned: {
        auto whole = file_blocks::open(path, 0, size / BLOCK_SIZE);
        if (!whole) return whole.error();
        whole.value()->lay_over(pending);
        auto table = read_partition_table(*whole.value(), shown);
        if (!table) return table.error();
        auto chosen = choose_partition(table.value(), parts, shown);
        if (!chosen) return chosen.error();
        const partition& p = table.value()[chosen.value().index];
        const std::string subject = io::quoted(path) + " partition " + io::shown_latin1(p.drive_name);
        if (!is_readable_dos_type(p.dos_type)) return unreadable_file_system(subject, p.dos_type);
        auto blocks = file_blocks::open(path, p.first_block, p.block_count);
        if (!blocks) return blocks.error();
        blocks.value()->lay_over(pending);
        if (auto fs = check_file_system(*blocks.value(), subject); !fs) return fs.error();
        // The file system places its root as if 2 blocks were reserved.
        if (p.reserved != 2) {
            return failure{subject + " has " + std::to_string(p.reserved) +
                           " reserved blocks; korvix reads only partitions with the usual 2"};
        }
        image.file = blocks.value().get();
        image.blocks = std::move(blocks.value());
        image.shown = io::escaped(shown) + "/" + io::shown_latin1(p.drive_name);
        image.chosen = p;
        if (chosen.value().named) image.folder_parts.erase(image.folder_parts.begin());
        return image;
    }
    }
    return failure{io::quoted(path) + " is not an Amiga disk image"};
}

}  // namespace

result<image_commit> commit_image(const opened_image& image, const std::map<std::uint64_t, block>& changed,
                                  const io::commit_settings& settings) {
    const std::uint64_t count = image.blocks->block_count();
    for (const auto& [n, _] : changed) {
        if (n >= count) {
            return failure{"cannot write block " + std::to_string(n) + " of '" + image.shown + "': it has " +
                           std::to_string(count)};
        }
    }
    if (image.tracks) return commit_tracks(image, changed, settings);
    if (auto same = unchanged_since(image.path, image.stamp); !same) return same.error();
    // The journal's old side is what the run holds of these blocks; those it
    // does not (blocks newly taken, data read in passing) are read now, a run
    // of them at once.
    if (image.file && !settings.dry_run)
        if (auto held = image.file->hold(changed); !held) return held.error();
    // An emulator that has the image open would write its own copy back.
    // Every block the job needs is read by now, and the image's own
    // descriptor would hide whether another program has it open.
    if (image.file) image.file->release();
    if (auto alone = io::refuse_if_open_elsewhere(image.path, io::utf8_text(image.path)); !alone) return alone.error();
    // A linked image is written through to the file the link leads to,
    // and kept beside it.
    auto target = io::final_target(image.path, "cannot replace");
    if (!target) return target.error();
    image_commit commit;
    if (settings.backup) commit.backup = io::backup_name(target.value());

    // The image is one file of its folder, and is replaced as every other
    // output is: checked, written beside it, flushed and renamed.
    io::folder_place folder(image.path.parent_path());
    const std::string file_name = io::utf8_text(image.path.filename());
    if (const memory_blocks* floppy = image.floppy) {
        std::vector<std::uint8_t> bytes = with_blocks(floppy->bytes(), changed);
        if (image.kind == image_kind::packed_floppy) {
            auto packed = gzip_pack(bytes, image.shown);
            if (!packed) return packed.error();
            bytes = std::move(packed.value());
        }
        const io::staged_file whole{file_name, std::move(bytes)};
        auto written = folder.commit(std::span(&whole, 1), settings);
        if (!written) return written.error();
        if (auto finished = folder.finish(); !finished) return finished.error();
        return commit;
    }

    // A hard-disk image is too large to hold: the same checks, then the
    // changed blocks go into the image itself, behind a journal.
    // What the commit makes in the folder is its journal, not the image;
    // blocks handed over (the page's lent file) need none.
    if (!block_taker()) {
        if (auto journal = check_journal_can_be_made(target.value()); !journal) return journal.error();
    }
    const io::staged_file checked{file_name, {}};
    auto checks = folder.commit(std::span(&checked, 1), {.backup = settings.backup, .dry_run = true, .count_room = false});
    if (!checks) return checks.error();
    const std::uint64_t first = image.chosen ? image.chosen->first_block : 0;
    if (settings.dry_run) {
        if (auto room = check_room_for_commit(target.value(), changed, first, settings.backup); !room) {
            return room.error();
        }
        return commit;
    }
    if (const hard_disk_block_taker& taker = block_taker()) {
        std::map<std::uint64_t, block> in_file;
        for (const auto& [n, b] : changed) in_file.emplace(first + n, b);
        if (auto taken = taker(image.path, in_file); !taken) return taken.error();
        return commit;
    }
    // Every block the job needs is read by now.
    if (image.file) image.file->release();
    const held_blocks held = [&image](std::uint64_t n) { return image.file ? image.file->held(n) : nullptr; };
    auto written = write_blocks_in_place(target.value(), image.stamp, first, changed, settings.backup, held);
    if (!written) return written.error();
    if (image.file) image.file->note_written(changed);
    commit.method = written.value().backup;
    return commit;
}

std::optional<std::string> backup_notice(const image_commit& commit, bool dry_run, const char* kept) {
    if (dry_run && commit.backup) return std::string("would keep the old ") + kept + " as " + io::quoted(*commit.backup);
    if (!dry_run && commit.method) {
        return "kept the old image as " + io::quoted(*commit.backup) +
               (*commit.method == copy_method::clone ? ", a clone that shares its blocks until either is written"
                                                     : ", a copy (the file system makes no clones)");
    }
    return std::nullopt;
}

void take_hard_disk_blocks_with(hard_disk_block_taker taker) { block_taker() = std::move(taker); }

}  // namespace korvix::disk_image
