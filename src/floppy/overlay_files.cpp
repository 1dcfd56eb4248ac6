/*
 * Reads a floppy through the tracks an emulator keeps in a container file, and writes changed
 * blocks back into that container. read_through_tracks decodes the image when it is itself a
 * container, lays the chosen overlay over it and puts the merged bytes in memory in place of the
 * image's blocks. The last container read stays in image.tracks, with its stamp and whether it was
 * gzipped, and commit_tracks needs it there, as it decides which file is replaced. A commit builds
 * the new tracks first, then checks that the files have not changed, and only then hands over the
 * bytes to write.
 */
#include "floppy/overlay_files.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "floppy/gzip.h"
#include "floppy/overlays.h"
#include "io/binary_file.h"
#include "io/file_ops.h"
#include "places/folder_place.h"
#include "io/holders.h"
#include "io/paths.h"
#include "io/shown_text.h"

namespace korvix::disk_image {

namespace {

// A block read through an overlay is the overlay's when its track stands
// there, else the image's: damage is told in the file that holds it, with
// the track, since an overlay is a file of tracks.
std::function<std::string(std::uint64_t)> overlay_origin(const track_container& overlay) {
    // One flag a track is copied out, so the returned function does not refer to overlay and may
    // outlive it.
    std::vector<bool> held;
    for (const extended_adf_track& track : overlay.tracks.tracks()) held.push_back(track.bit_length != 0);
    return [held = std::move(held), shown = io::quoted(overlay.path)](std::uint64_t n) {
        // Blocks run 11 to a track, so block 25 is on track 2. A track past the container's table
        // counts as the image's.
        const std::uint64_t track = n / mfm::SECTORS;
        if (track >= held.size() || !held[track]) return std::string();
        return "track " + std::to_string(track) + " of the overlay " + shown;
    };
}

}  // namespace

result<std::optional<std::filesystem::path>> chosen_overlay(const std::filesystem::path& image,
                                                            const io::overlay_choice& choice) {
    using mode = io::overlay_choice::mode;
    // Neither of these two cases looks at the disk; whatever is wrong with a named file comes out
    // in read_container.
    if (choice.how == mode::none) return std::optional<std::filesystem::path>();
    if (choice.how == mode::named) return std::optional<std::filesystem::path>(choice.named);
    const std::vector<std::filesystem::path> found = find_overlays(image);
    if (found.size() == 1) {
        // Read without it, the image is not the disk the emulator shows, and
        // written without it, the change would lie hidden under the
        // emulator's tracks once the file is back: neither is done unasked.
        if (auto target = io::final_target(found[0], "cannot read the overlay"); !target) {
            return failure{target.error().message + "; the emulator keeps its writes to " + io::quoted(image) +
                           " there: bring that file back, or give --no-overlay to use the image alone"};
        }
        // The path as found goes back, not the target of its link, which was resolved only as a
        // check.
        return std::optional<std::filesystem::path>(found[0]);
    }
    if (found.empty()) return std::optional<std::filesystem::path>();
    std::string list;
    for (const std::filesystem::path& overlay : found) list += (list.empty() ? "" : ", ") + io::quoted(overlay);
    return failure{io::quoted(image) + " has " + std::to_string(found.size()) + " emulator overlays, " + list +
                   "; name the one the emulator uses with --overlay FILE, or give --no-overlay for the image alone"};
}

result<track_container> read_container(const std::filesystem::path& path, container_role role) {
    // A link to nothing says so, rather than that the link itself is missing.
    if (auto target = io::final_target(path, "cannot read"); !target) return target.error();
    // Stamped before reading, so that a write made in between leaves a stamp that no longer fits
    // when commit_tracks has it compared.
    auto stamp = stamp_of(path);
    if (!stamp) return stamp.error();
    // Checked before the file is read and its size narrowed to size_t.
    if (stamp.value().size > EXTENDED_ADF_MAX_SIZE) {
        return failure{io::quoted(path) + " is " + std::to_string(stamp.value().size) +
                       " bytes, more than any floppy's tracks take"};
    }
    const auto size = static_cast<std::size_t>(stamp.value().size);
    auto bytes = io::read_file(path, size, size);
    if (!bytes) return bytes.error();
    const std::string shown = io::utf8_text(path);
    // These two bytes begin a gzip file; the size test comes first, as a shorter file has no
    // second byte.
    const bool packed = bytes.value().size() >= 2 && bytes.value()[0] == 0x1F && bytes.value()[1] == 0x8B;
    if (packed) {
        // The size checked above is the packed one, so the unpacked bytes get a limit of their
        // own.
        auto unpacked = gunzip_bounded(bytes.value(), EXTENDED_ADF_MAX_SIZE, io::escaped(shown));
        if (!unpacked) return unpacked.error();
        bytes = std::move(unpacked.value());
    }
    if (!is_extended_adf(bytes.value())) {
        return failure{io::quoted(path) + " is not an emulator's overlay: it does not start with UAE-1ADF"};
    }
    auto parsed = extended_adf::parse(std::move(bytes.value()), shown);
    if (!parsed) return parsed.error();
    return track_container{path, shown, stamp.value(), std::move(parsed.value()), role, packed};
}

result<opened_image> read_through_tracks(opened_image image, const io::overlay_choice& choice) {
    std::vector<std::uint8_t> disk;
    if (image.kind == image_kind::extended_floppy) {
        auto container = read_container(image.path, container_role::image);
        if (!container) return container.error();
        // There is no disk beneath an image's own tracks, so the base is empty.
        auto decoded = merged_disk({}, container.value().tracks, container_role::image, image.shown);
        if (!decoded) return decoded.error();
        disk = std::move(decoded.value());
        image.tracks = std::make_shared<const track_container>(std::move(container.value()));
    }
    auto overlay = chosen_overlay(image.path, choice);
    if (!overlay) return overlay.error();
    if (overlay.value()) {
        // The emulator cannot read such an overlay either; the image alone
        // is what is left to read. One named is the player's own choice.
        const auto unreadable = [&choice](failure why) {
            if (choice.how == io::overlay_choice::mode::find) {
                why.message += "; --no-overlay reads the image alone, without the emulator's writes";
            }
            return why;
        };
        auto container = read_container(*overlay.value(), container_role::overlay);
        if (!container) return unreadable(container.error());
        // A plain floppy is copied only now: a job that reads one without an
        // overlay reads the image as it was read.
        if (!image.tracks && image.floppy) disk.assign(image.floppy->bytes().begin(), image.floppy->bytes().end());
        auto merged = merged_disk(disk, container.value().tracks, container_role::overlay, container.value().shown);
        if (!merged) return unreadable(merged.error());
        disk = std::move(merged.value());
        // Replaces the image's own container if there was one, so a commit goes to the overlay and
        // leaves the image file as it is.
        image.tracks = std::make_shared<const track_container>(std::move(container.value()));
    }
    if (!image.tracks) return image;
    auto blocks = std::make_unique<memory_blocks>(std::move(disk));
    // With the image role the blocks come from the one file, so there is no origin to tell apart.
    if (image.tracks->role == container_role::overlay) blocks->trace_origins(overlay_origin(*image.tracks));
    // Taken before the move empties blocks; image.floppy then points at what image.blocks owns.
    image.floppy = blocks.get();
    image.blocks = std::move(blocks);
    return image;
}

// Each block number must lie inside disk, as the copy checks no bounds. Blocks that are not in
// changed keep their bytes.
std::vector<std::uint8_t> with_blocks(std::span<const std::uint8_t> disk,
                                      const std::map<std::uint64_t, amiga_disk::block>& changed) {
    std::vector<std::uint8_t> bytes(disk.begin(), disk.end());
    for (const auto& [n, b] : changed) {
        std::copy(b.begin(), b.end(), bytes.begin() + static_cast<std::ptrdiff_t>(n * amiga_disk::BLOCK_SIZE));
    }
    return bytes;
}

// image must have come through a container: its tracks and floppy are used without a test.
result<image_commit> commit_tracks(const opened_image& image,
                                   const std::map<std::uint64_t, amiga_disk::block>& changed,
                                   const io::commit_settings& settings) {
    const track_container& container = *image.tracks;
    const std::span<const std::uint8_t> before = image.floppy->bytes();
    // Gets the disk as it was read and as it is to be, and the result stays in memory, so a
    // refusal here comes before anything is written.
    auto updated = with_changed_tracks(container.tracks, container.role, before, with_blocks(before, changed),
                                       container.shown);
    if (!updated) return updated.error();
    // The image is read as the overlay shows it, so neither may have moved on.
    if (auto same = unchanged_since(image.path, image.stamp); !same) return same.error();
    // For the image role the container is the image file itself, which the check above covers.
    if (container.role == container_role::overlay) {
        if (auto same = unchanged_since(container.path, container.stamp); !same) return same.error();
    }
    // A dry run skips only these checks here; it goes on through packing to folder.commit, which
    // is given the same settings.
    if (!settings.dry_run) {
        if (auto free = io::refuse_if_open_elsewhere(image.path, image.shown); !free) return free.error();
        if (container.role == container_role::overlay) {
            if (auto free = io::refuse_if_open_elsewhere(container.path, container.shown); !free) return free.error();
        }
    }
    image_commit commit;
    // Named for the container, as that is the file replaced.
    if (settings.backup) commit.backup = io::backup_name(container.path);
    io::folder_place folder(container.path.parent_path());
    std::vector<std::uint8_t> bytes = updated.value().bytes();
    if (container.packed) {
        auto repacked = gzip_pack(bytes, container.shown);
        if (!repacked) return repacked.error();
        bytes = std::move(repacked.value());
    }
    const io::staged_file whole{io::utf8_text(container.path.filename()), std::move(bytes)};
    auto written = folder.commit(std::span(&whole, 1), settings);
    if (!written) return written.error();
    // Success is told only once finish has succeeded as well.
    if (auto finished = folder.finish(); !finished) return finished.error();
    return commit;
}

}  // namespace korvix::disk_image
