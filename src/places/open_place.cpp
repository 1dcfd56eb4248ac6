#include "places/open_place.h"

#include "amiga_disk/names.h"
#include "archive/install_archive.h"
#include "io/binary_file.h"
#include "io/paths.h"
#include "io/shown_text.h"
#include "places/archive_place.h"
#include "places/dosbox_overlay.h"
#include "places/fat_place.h"
#include "places/folder_place.h"
#include "places/image.h"
#include "places/image_place.h"
#include "places/layered_place.h"
#include "places/pure_zip.h"
#include "places/recognise.h"
#include "places/save_folders.h"

namespace korvix::io {

namespace {

namespace fs = std::filesystem;

bool is_folder(const fs::path& path) {
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

// A place whose files are read and written with the overlays left alone:
// the base under a save folder, and a save folder inside an image.
result<std::unique_ptr<place>> open_plain(const fs::path& folder, bool dry_run) {
    auto image = disk_image::split_image_path(folder);
    if (!image) return image.error();
    overlay_choice alone;
    alone.how = overlay_choice::mode::none;
    if (image.value()) return disk_image::open_image_place(folder, *image.value(), dry_run, alone);
    return std::unique_ptr<place>(std::make_unique<folder_place>(folder));
}

// The save folder --overlay names: a folder, a folder inside a hard-disk
// image, or a folder to make in one that exists.
result<upper_layer> named_save_folder(const fs::path& named, bool dry_run) {
    upper_layer upper;
    upper.shown = named;
    auto image = disk_image::split_image_path(named);
    if (!image) return image.error();
    if (image.value() || is_folder(named)) {
        auto opened = open_plain(named, dry_run);
        // korvix makes no folder inside a disk image, where the emulator
        // makes the save folder when the game first saves.
        if (!opened && opened.error().not_found && image.value()) {
            failure missing = opened.error();
            missing.message += "; save once in the emulator first, or name with --overlay a folder the image holds";
            return missing;
        }
        if (!opened) return opened.error();
        upper.existing = std::move(opened.value());
    } else {
        upper.to_make = upper_to_make{named, ""};
    }
    return upper;
}

std::string listed(const std::vector<std::pair<fs::path, std::string>>& found) {
    std::string text;
    for (const auto& [path, emulator] : found) text += (text.empty() ? "" : ", ") + quoted(path) + " (" + emulator + ")";
    return text;
}

// The install's save folder where the emulators keep it, by the install's
// folder name; without one, the folder a writing job would make.
result<upper_layer> found_save_folder(const install_info& install, bool dry_run) {
    const std::vector<save_location> locations = existing_save_locations(emulator_homes_from_environment());
    std::vector<std::pair<fs::path, std::string>> found;
    upper_layer upper;
    std::vector<fs::path> folders;  // each location's, as save_folder_in finds it; none in an image
    for (const save_location& location : locations) {
        fs::path folder;
        if (location.how != save_location::layout::in_image) folder = save_folder_in(location, install);
        folders.push_back(folder);
        if (location.how == save_location::layout::in_image) {
            std::unique_ptr<place> inside;
            for (const fs::path& candidate : save_folder_candidates(location, install)) {
                auto opened = open_plain(candidate, dry_run);
                if (!opened && opened.error().not_found) continue;
                if (!opened) return opened.error();
                inside = std::move(opened.value());
                folder = candidate;
                break;
            }
            if (!inside) continue;
            upper.existing = std::move(inside);
        } else if (is_folder(folder)) {
            upper.existing = std::make_unique<folder_place>(folder);
        } else {
            continue;
        }
        found.emplace_back(folder, location.emulator);
        upper.shown = folder;
    }
    if (found.size() > 1) {
        return failure{quoted(install.archive) + " has save folders in several emulators' save locations: " +
                       listed(found) + "; name the one to use with --overlay"};
    }
    if (found.size() == 1) return upper;

    // Where WHDLoad names the folder after the slave, korvix cannot tell
    // how it spells the name, so it makes none there; such a location still
    // leaves it open which emulator runs the game, so the folder korvix
    // would make elsewhere is named for the user to choose, not made.
    std::vector<std::pair<fs::path, std::string>> makeable, every_location;
    bool named_by_slave = false;
    for (std::size_t k = 0; k < locations.size(); ++k) {
        const save_location& location = locations[k];
        if (location.how == save_location::layout::by_save_dir) makeable.emplace_back(folders[k], location.emulator);
        named_by_slave = named_by_slave || location.how == save_location::layout::by_slave_name;
        every_location.emplace_back(location.path, location.emulator);
    }
    if (makeable.size() == 1 && named_by_slave) {
        upper.refusal = failure{"cannot write into " + quoted(install.archive) +
                                ": the game has never saved, and several emulators' save locations exist: " +
                                listed(every_location) + "; korvix would make the save folder " +
                                quoted(makeable.front().first) + " in " + makeable.front().second +
                                "'s: name it with --overlay"};
    } else if (makeable.size() == 1) {
        upper.to_make = upper_to_make{makeable.front().first, makeable.front().second};
        upper.shown = makeable.front().first;
    } else if (makeable.empty()) {
        // Inside an image, or in a launcher's own state folders, the
        // emulator makes the save folder itself when the game first saves.
        upper.refusal = failure{
            "cannot write into " + quoted(install.archive) + ": the game has never saved, and " +
            (every_location.empty() ? std::string("no emulator's save location exists to make its save folder in")
                                    : "korvix makes no save folder in " + listed(every_location) +
                                          ": save once in the emulator first") +
            "; or name the save folder with --overlay"};
    } else {
        upper.refusal = failure{"cannot write into " + quoted(install.archive) +
                                ": the game has never saved, and several emulators' save locations exist: " +
                                listed(makeable) + "; name the save folder to make with --overlay"};
    }
    return upper;
}

// What a run says of the save folder it reads over an install: the one it
// read or, where --overlay names one that is not there (yet), that the
// install is read alone, since a mistyped name would otherwise hand over the
// install's own, older files without a word.
std::string save_folder_notice(const fs::path& install, const upper_layer& upper, bool named) {
    if (upper.existing) return "reading " + quoted(install) + " with its save folder " + quoted(upper.shown);
    if (named && upper.to_make) {
        return "the save folder " + quoted(upper.to_make->folder) + " does not exist: reading " + quoted(install) +
               " alone; a job that writes makes it";
    }
    return {};
}

// A save folder named one level too high (Amiberry's Savegames, FS-UAE
// Launcher's DH0) holds none of the game's files but the install's own
// folder: the files written there would lie where the game never looks.
result<done> not_above_the_save_folder(const fs::path& named, const install_info& install) {
    // A host folder is looked into directly; a folder inside a hard-disk
    // image (or its top) through the image, opened as a dry run would, so
    // that looking changes nothing.
    auto image = disk_image::split_image_path(named);
    if (!image) return done{};
    const bool in_image = image.value().has_value();
    std::unique_ptr<place> top;
    if (in_image) {
        auto opened = open_plain(named, true);
        if (!opened) return done{};  // told when the save folder itself is opened
        top = std::move(opened.value());
    } else if (!is_folder(named)) {
        return done{};
    }
    for (const char* game_file : {"ZEZA_03", "ZEZA_02"}) {
        if (!in_image && matching_entry(named, game_file)) return done{};
        if (in_image) {
            auto read = top->read(game_file, 0, 1);
            if (read || !read.error().not_found) return done{};
        }
    }
    // The folder below it at a path, as the Amiga matches names, if there.
    const auto folder_at = [&](const std::vector<std::string>& path) -> std::optional<fs::path> {
        std::optional<fs::path> inner = named;
        for (const std::string& part : path) {
            if (in_image) {
                *inner /= path_from_utf8(latin1_to_utf8(part));
                continue;
            }
            if (inner) inner = matching_entry(*inner, part);
            if (inner && !is_folder(*inner)) inner.reset();
        }
        if (inner && in_image && !open_plain(*inner, true)) inner.reset();
        return inner;
    };
    // The folders the install's files may lie in below it: the game's
    // folder under its path in the archive (from the top, or from a folder
    // further down), then the install's folder by each of its names.
    std::vector<std::vector<std::string>> paths;
    for (std::size_t from = 0; from < install.data_parts.size(); ++from) {
        paths.emplace_back(install.data_parts.begin() + static_cast<std::ptrdiff_t>(from), install.data_parts.end());
    }
    // A name met already (the slave's folder is mostly the install's) is
    // looked for once.
    const auto add_name = [&paths](const std::string& name) {
        for (const std::vector<std::string>& path : paths)
            if (path.size() == 1 && amiga_disk::same_name(path.front(), name, true)) return;
        paths.push_back({name});
    };
    add_name(install.save_dir);
    for (const std::string& name : install.slave_names) add_name(name);
    for (const std::vector<std::string>& path : paths) {
        if (const std::optional<fs::path> inner = folder_at(path)) {
            return failure{"the save folder " + quoted(named) + " holds the install's own save folder " +
                           quoted(*inner) + ": name that one with --overlay"};
        }
    }
    return done{};
}

result<std::unique_ptr<place>> open_install(const disk_image::image_path& where, bool dry_run,
                                            const overlay_choice& overlays, bool dos_side) {
    auto base = open_archive_place(where);
    if (!base) return base.error();
    if (dos_side) base.value()->takes_no_save_folder();
    if (overlays.how == overlay_choice::mode::none) return std::unique_ptr<place>(std::move(base.value()));
    const install_info install = base.value()->install();
    if (overlays.how == overlay_choice::mode::named) {
        if (auto placed = not_above_the_save_folder(overlays.named, install); !placed) return placed.error();
    }
    auto upper = overlays.how == overlay_choice::mode::named ? named_save_folder(overlays.named, dry_run)
                                                             : found_save_folder(install, dry_run);
    if (!upper) return upper.error();
    const std::string notice =
        save_folder_notice(where.image, upper.value(), overlays.how == overlay_choice::mode::named);
    return std::unique_ptr<place>(std::make_unique<layered_place>(std::move(base.value()), std::move(upper.value()),
                                                                  fs_uae_deletion, notice));
}

bool is_amiga_side(const fs::path& folder, const overlay_choice& overlays) {
    return folder.lexically_normal() == overlays.laid_over.lexically_normal();
}

bool names_save_folder(const fs::path& folder, const overlay_choice& overlays) {
    if (overlays.how != overlay_choice::mode::named || overlays.laid_over.empty()) return false;
    if (!is_amiga_side(folder, overlays)) return false;
    // A hard-disk image named alone is its top folder, as a bare
    // partition's WHDSaves.hdf is.
    std::error_code ignored;
    return !fs::is_regular_file(overlays.named, ignored) || kind_of_path(overlays.named) == path_kind::hard_disk;
}

// What the image file holds, told by its first bytes: an Amiga disk or an
// install archive; any other file is other_file, a DOS disk among them.
path_kind kind_of_image(const fs::path& file) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    auto head = read_file(file, 0, disk_image::RECOGNITION_BYTES);
    if (error || !head) return path_kind::other_file;
    if (archive::recognise_archive(head.value())) return path_kind::archive;
    auto kind = disk_image::recognise_image(head.value(), size, utf8_text(file));
    if (!kind) return path_kind::other_file;
    using disk_image::image_kind;
    switch (kind.value()) {
    case image_kind::floppy:
    case image_kind::packed_floppy:
    case image_kind::extended_floppy:
        return path_kind::floppy;
    case image_kind::partitioned:
    case image_kind::bare_partition:
        return path_kind::hard_disk;
    }
    return path_kind::other_file;
}

}  // namespace

path_kind kind_of_path(const fs::path& path) {
    auto image = disk_image::split_image_path(path);
    if (!image) return path_kind::nothing;
    if (!image.value()) return is_folder(path) ? path_kind::folder : path_kind::nothing;
    const fs::path& file = image.value()->image;
    const path_kind kind = kind_of_image(file);
    if (kind != path_kind::other_file) return kind;
    auto dos = disk_image::recognise_dos_image(file);
    return dos && dos.value() ? path_kind::dos_disk : path_kind::other_file;
}

// The longest leading part of the path that is an existing regular file is
// an install archive or a disk image, told by its content, the rest a
// folder inside it; a path through no file is a folder on disk, which works
// exactly as it always has.
result<std::unique_ptr<place>> open_place(const std::filesystem::path& folder, bool dry_run,
                                          const overlay_choice& overlays, side of) {
    auto image = disk_image::split_image_path(folder);
    if (!image) return image.error();
    // A DOS disk is told below, on the side that takes it: here it is any
    // other file.
    const path_kind kind = image.value() ? kind_of_image(image.value()->image) : path_kind::folder;
    if (of == side::dos && kind == path_kind::folder && !overlays.dos_named.empty()) {
        return open_dosbox_overlay(folder, overlays.dos_named, dry_run);
    }
    if (of == side::dos && kind == path_kind::archive && is_zip_file(image.value()->image)) {
        return open_pure_zip(*image.value(), overlays.dos_named, dry_run);
    }
    if (kind == path_kind::archive) {
        // An archive on the DOS side is read alone: the emulators' save
        // folders hold the Amiga edition's files.
        overlay_choice choice = overlays;
        if (of == side::dos || (!overlays.laid_over.empty() && !is_amiga_side(folder, overlays))) {
            choice.how = overlay_choice::mode::none;
        }
        return open_install(*image.value(), dry_run, choice, of == side::dos);
    }
    // Told by content: each edition's disk is refused on the other side.
    if (image.value() && of == side::dos) {
        const disk_image::image_path& where = *image.value();
        auto dos = disk_image::recognise_dos_image(where.image);
        if (!dos) return dos.error();
        if (dos.value()) return disk_image::open_fat_place(folder, where, *dos.value(), dry_run);
        return disk_image::not_a_dos_image(where.image);
    }
    // A floppy's named overlay is a file, which need not exist yet.
    if (kind != path_kind::floppy && names_save_folder(folder, overlays)) {
        auto base = open_plain(folder, dry_run);
        if (!base) return base.error();
        auto upper = named_save_folder(overlays.named, dry_run);
        if (!upper) return upper.error();
        // The install's image stays open for reading while the save folder's
        // commit wants the image to itself.
        auto upper_image = disk_image::split_image_path(overlays.named);
        std::error_code ignored;
        if (image.value() && upper_image && upper_image.value() &&
            fs::equivalent(image.value()->image, upper_image.value()->image, ignored)) {
            upper.value().unwritable =
                failure{"cannot write into the save folder " + quoted(overlays.named) + ": it lies in the image " +
                        quoted(image.value()->image) + " that holds the install, which korvix reads meanwhile; "
                        "name a save folder outside the image"};
        }
        const std::string notice = save_folder_notice(folder, upper.value(), true);
        return std::unique_ptr<place>(std::make_unique<layered_place>(std::move(base.value()), std::move(upper.value()),
                                                                      fs_uae_deletion, notice));
    }
    if (!image.value()) return std::unique_ptr<place>(std::make_unique<folder_place>(folder, dry_run, true));
    const disk_image::image_path& where = *image.value();
    // The Amiga side looks for a DOS disk only once it found no Amiga one,
    // so that an Amiga image is read as it always was.
    auto opened = disk_image::open_image_place(folder, where, dry_run, overlays);
    if (opened) return opened;
    if (auto dos = disk_image::recognise_dos_image(where.image); dos && dos.value()) {
        return failure{quoted(where.image) + " is a DOS disk image (FAT); the Amiga path takes a folder, an Amiga "
                                             "disk image or an install archive"};
    }
    return opened;
}

}  // namespace korvix::io
