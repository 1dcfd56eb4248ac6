#include "web/web_job.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <system_error>

#include <sys/stat.h>

#include "archive/install_archive.h"
#include "cli/dispatch.h"
#include "floppy/extended_adf.h"
#include "places/fat_place.h"
#include "places/image.h"
#include "floppy/overlays.h"
#include "places/recognise.h"
#include "io/paths.h"
#include "io/shown_text.h"

namespace korvix::web {

namespace fs = std::filesystem;

namespace {

const char* const AMIGA_FOLDER = "amiga";
const char* const DOS_FOLDER = "dos";
const char* const SAVE_FOLDER = "saves";

// Before the run a file holds the picked bytes, so they are not read back;
// a lent file is only linked to, and read only when the run replaced it. A
// replaced file is a new file renamed over the old one, so its serial number
// changes even when its bytes do not.
struct laid_file {
    unsigned long long serial = 0;
    std::span<const std::uint8_t> data;
    bool lent = false;
};
using laid_out = std::map<std::string, laid_file>;

std::optional<unsigned long long> regular_serial(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<unsigned long long>(info.st_ino);
}

// The regular files of a folder, or the one file when the side is an image,
// with their serial numbers.
std::map<std::string, std::pair<fs::path, unsigned long long>> files_in(const fs::path& place) {
    std::map<std::string, std::pair<fs::path, unsigned long long>> files;
    std::error_code error;
    if (fs::is_regular_file(place, error)) {
        if (auto serial = regular_serial(place)) files[io::utf8_text(place.filename())] = {place, *serial};
        return files;
    }
    for (const auto& entry : fs::directory_iterator(place, error)) {
        if (auto serial = regular_serial(entry.path())) {
            files[io::utf8_text(entry.path().filename())] = {entry.path(), *serial};
        }
    }
    return files;
}

void add_written(const char* side, const laid_out& before, const fs::path& place, std::vector<written_file>& written) {
    for (const auto& [name, found] : files_in(place)) {
        const auto old = before.find(name);
        const bool same_file = old != before.end() && old->second.serial == found.second;
        // Nothing writes into a lent file in place: the browser lends it read-only.
        if (same_file && old->second.lent) continue;
        auto data = io::read_file(found.first, 0);
        if (!data) continue;
        if (same_file && std::equal(old->second.data.begin(), old->second.data.end(), data.value().begin(),
                                    data.value().end())) {
            continue;
        }
        written.push_back({side, name, std::move(data.value()), false, {}});
    }
}

// A picked name becomes one entry of one folder: browsers hand over bare
// names, but nothing here trusts that.
std::optional<std::string> refusal_of_names(const std::vector<picked_file>& files) {
    std::set<std::string> seen;
    for (const picked_file& file : files) {
        if (file.name.empty() || file.name == "." || file.name == ".." ||
            file.name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
            return "cannot take the picked file '" + io::escaped(file.name) + "': it is not a plain file name";
        }
        if (!seen.insert(file.name).second) return "two picked files are named '" + io::escaped(file.name) + "'";
    }
    return std::nullopt;
}

std::optional<std::string> lay_out(const std::vector<picked_file>& files, const fs::path& folder, laid_out& laid) {
    for (const picked_file& file : files) {
        const fs::path place = folder / io::path_from_utf8(file.name);
        if (!file.source.empty()) {
            std::error_code error;
            fs::create_symlink(file.source, place, error);
            if (error) return "cannot lay out " + io::quoted(place) + ": " + error.message();
            if (auto serial = regular_serial(place)) laid[file.name] = {*serial, {}, true};
            continue;
        }
        auto written = io::replace_file(place, file.data);
        if (!written) return written.error().message;
        const fs::path name = written.value().filename();
        if (auto serial = regular_serial(folder / name)) laid[io::utf8_text(name)] = {*serial, file.data};
    }
    return std::nullopt;
}

// How a side's picked files stand in the run.
enum class laid_as { folder, amiga_image, dos_image };

// A replaced file is written through the link to it, and the browser lends
// its files read-only: a lent file the run may replace is copied in. Only a
// hard-disk image or a DOS image stays lent, its changed blocks taken apart,
// an install archive, which no run writes, and a file larger than any the
// command line reads whole, which it refuses.
std::optional<std::string> copy_lent_files(std::vector<picked_file>& files, laid_as side) {
    using disk_image::image_kind;
    // A DOS image is written in place whatever its size, as the command line writes it.
    if (side == laid_as::dos_image) return std::nullopt;
    for (picked_file& file : files) {
        if (file.source.empty()) continue;
        std::error_code error;
        const std::uint64_t size = fs::file_size(file.source, error);
        if (error) return "cannot read " + io::quoted(file.source) + ": " + error.message();
        if (size > disk_image::EXTENDED_ADF_MAX_SIZE) continue;
        if (side == laid_as::amiga_image) {
            auto head = io::read_file(file.source, 0, disk_image::RECOGNITION_BYTES);
            if (!head) return head.error().message;
            const auto kind = disk_image::recognise_image(head.value(), size, file.name);
            if (kind && (kind.value() == image_kind::partitioned || kind.value() == image_kind::bare_partition)) continue;
            if (archive::recognise_archive(head.value())) continue;
        }
        auto whole = io::read_file(file.source, 0);
        if (!whole) return whole.error().message;
        file = picked_file(file.name, std::move(whole.value()));
    }
    return std::nullopt;
}

// Runs with the work folder as the current one, so messages name the files
// as 'amiga/ZEZA_03', and goes back to where it was.
class working_in {
public:
    explicit working_in(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
    ~working_in() {
        std::error_code ignored;
        fs::current_path(previous_, ignored);
    }
    working_in(const working_in&) = delete;
    working_in& operator=(const working_in&) = delete;

private:
    fs::path previous_;
};

conversion_outcome refused(const std::string& message) {
    conversion_outcome outcome;
    outcome.status = cli::EXIT_USAGE;
    outcome.errors = "korvix: " + message + "\n";
    return outcome;
}

// A lent image cannot be rewritten: for one run, its changed blocks are
// gathered as the image's written file instead. A run may commit an image
// more than once (dal: the players, then the level set), each commit with
// only its own blocks, so every commit's blocks are kept, a later one's
// bytes over an earlier one's. Images lie at the top of the work folder,
// under names of their own, so their names tell them apart. A DOS image
// opened again in the run (for the players' picture) is read with its
// blocks taken so far laid over it, as the command line would find it
// written.
class taking_blocks {
public:
    taking_blocks() {
        disk_image::lay_over_fat_images_with([this](const fs::path& image) {
            const auto taken = taken_.find(io::utf8_text(image.filename()));
            return taken == taken_.end() ? nullptr
                                         : std::make_shared<const std::map<std::uint64_t, amiga_disk::block>>(taken->second);
        });
        disk_image::take_hard_disk_blocks_with(
            [this](const fs::path& image, const std::map<std::uint64_t, amiga_disk::block>& changed) -> result<done> {
                auto& taken = taken_[io::utf8_text(image.filename())];
                for (const auto& [n, b] : changed) taken[n] = b;
                return done{};
            });
    }
    ~taking_blocks() {
        disk_image::take_hard_disk_blocks_with({});
        disk_image::lay_over_fat_images_with({});
    }
    taking_blocks(const taking_blocks&) = delete;
    taking_blocks& operator=(const taking_blocks&) = delete;

    std::optional<written_file> image(const char* side, const std::string& name) const {
        const auto taken = taken_.find(name);
        if (taken == taken_.end() || taken->second.empty()) return std::nullopt;
        written_file image{side, name, {}, true, {}};
        for (const auto& [n, b] : taken->second) image.changed_blocks.emplace_back(n, io::bytes(b.begin(), b.end()));
        return image;
    }

private:
    std::map<std::string, std::map<std::uint64_t, amiga_disk::block>> taken_;
};

// The option word the command line would be given for the request.
std::string option_word(const conversion_request& request) {
    std::string word = request.way == cli::direction::amiga_to_dos ? "ad" : "da";
    if (request.levels) word += 'l';
    return word + request.set_number;
}

}  // namespace

conversion_outcome run_conversion(const conversion_request& request, const fs::path& work) {
    const std::string word = option_word(request);
    // The command line reads a set number by its place in the word: one it
    // would read back as something else can't be asked for.
    const std::vector<std::string> probe{word, AMIGA_FOLDER, DOS_FOLDER};
    const cli::command read_back = cli::parse_command_line(probe);
    if (read_back.what == cli::command::kind::run &&
        (read_back.levels != request.levels || read_back.set_number != request.set_number)) {
        return refused("level-set number '" + io::escaped(request.set_number) + "' would be read as another word: '" +
                       io::escaped(word) + "'");
    }
    const std::size_t image_files = request.with_overlay ? 2 : 1;
    if (request.amiga_is_image &&
        (request.amiga.size() != image_files ||
         std::any_of(request.amiga.begin(), request.amiga.end(),
                     [](const picked_file& f) { return f.name == DOS_FOLDER; }))) {
        return refused(request.with_overlay ? "a disk image with its overlay stand alone on the Amiga side"
                                            : "a disk image stands alone on the Amiga side");
    }
    if (request.with_overlay && !request.amiga_is_image) return refused("an overlay needs its disk image on the Amiga side");
    if (!request.amiga_is_image && !request.image_folder.empty()) {
        return refused("a folder inside an image needs a disk image on the Amiga side");
    }
    if (request.dos_is_image && request.dos.size() != 1) return refused("a disk image stands alone on the DOS side");
    if (!request.dos_is_image && !request.dos_folder.empty()) {
        return refused("a folder inside an image needs a disk image on the DOS side");
    }
    // A NUL would cut the path short where the command line could never be given one.
    for (const std::string* folder : {&request.image_folder, &request.dos_folder}) {
        if (folder->find('\0') != std::string::npos) {
            return refused("cannot take the folder inside the image: it holds a NUL character");
        }
    }
    if (request.with_overlay && !request.saves.empty()) {
        return refused("a floppy's overlay and a save folder cannot both lie over the Amiga side");
    }
    for (const auto* side : {&request.amiga, &request.dos, &request.saves}) {
        if (auto refusal = refusal_of_names(*side)) return refused(*refusal);
    }

    const std::string amiga_file = request.amiga_is_image ? request.amiga.front().name : AMIGA_FOLDER;
    const std::string amiga_place =
        request.image_folder.empty() ? amiga_file : amiga_file + "/" + request.image_folder;
    // The DOS image lies beside the Amiga side's image, overlay or folder.
    const std::string dos_file = request.dos_is_image ? request.dos.front().name : DOS_FOLDER;
    const std::string dos_place = request.dos_folder.empty() ? dos_file : dos_file + "/" + request.dos_folder;
    if (request.dos_is_image) {
        const std::size_t amiga_top = request.amiga_is_image ? request.amiga.size() : 0;
        const bool clash = !request.amiga_is_image ? dos_file == AMIGA_FOLDER
                                                   : std::any_of(request.amiga.begin(), request.amiga.begin() + amiga_top,
                                                                 [&](const picked_file& f) { return f.name == dos_file; });
        if (clash) return refused("the DOS image '" + io::escaped(dos_file) + "' has the name of the Amiga side");
    }
    if (!request.saves.empty()) {
        for (const std::string* top : {&amiga_file, &dos_file}) {
            if (*top == SAVE_FOLDER) {
                return refused("the picked image '" + io::escaped(*top) + "' has the name of the save folder");
            }
        }
    }
    std::error_code error;
    fs::remove_all(work, error);
    if (!error) fs::create_directories(work, error);
    if (!error && !request.dos_is_image) fs::create_directories(work / DOS_FOLDER, error);
    if (!error && !request.amiga_is_image) fs::create_directories(work / AMIGA_FOLDER, error);
    if (!error && !request.saves.empty()) fs::create_directories(work / SAVE_FOLDER, error);
    if (error) return refused("cannot make the folders in " + io::quoted(work) + ": " + error.message());
    const fs::path amiga_path = work / io::path_from_utf8(amiga_file);
    const fs::path amiga_folder = request.amiga_is_image ? work : amiga_path;
    const fs::path dos_path = work / io::path_from_utf8(dos_file);
    const fs::path dos_folder = request.dos_is_image ? work : dos_path;
    const fs::path saves_path = work / SAVE_FOLDER;
    laid_out amiga_before, dos_before, saves_before;
    std::vector<picked_file> amiga = request.amiga, dos = request.dos, saves = request.saves;
    if (auto failed = copy_lent_files(amiga, request.amiga_is_image ? laid_as::amiga_image : laid_as::folder)) {
        return refused(*failed);
    }
    if (auto failed = copy_lent_files(dos, request.dos_is_image ? laid_as::dos_image : laid_as::folder)) {
        return refused(*failed);
    }
    if (auto failed = copy_lent_files(saves, laid_as::folder)) return refused(*failed);
    if (auto failed = lay_out(amiga, amiga_folder, amiga_before)) return refused(*failed);
    if (auto failed = lay_out(dos, dos_folder, dos_before)) return refused(*failed);
    if (auto failed = lay_out(saves, saves_path, saves_before)) return refused(*failed);

    conversion_outcome outcome;
    std::vector<written_file> patched_images;
    {
        const bool lent_image = (request.amiga_is_image && !amiga.front().source.empty()) ||
                                (request.dos_is_image && !dos.front().source.empty());
        std::optional<taking_blocks> taking;
        if (lent_image) taking.emplace();
        const working_in here(work);
        std::ostringstream out, err;
        std::vector<std::string> args{word, amiga_place, dos_place};
        if (request.with_overlay) {
            const std::string& overlay = request.amiga[1].name;
            // Beside the image, the command line finds an overlay named as the emulators name it.
            const auto beside = disk_image::find_overlays(io::path_from_utf8(amiga_file), {}, {});
            if (beside.size() != 1 || beside.front() != io::path_from_utf8(overlay)) {
                args.insert(args.end(), {"--overlay", overlay});
            }
        }
        if (!saves.empty()) args.insert(args.end(), {"--overlay", SAVE_FOLDER});
        outcome.status = cli::exit_status_of([&] { return cli::run_command_line(args, out, err); }, err);
        outcome.report = out.str();
        outcome.errors = err.str();
        if (read_back.what == cli::command::kind::run && !outcome.report.empty()) {
            const std::vector<std::string> run_words(args.begin(), args.begin() + 3);
            outcome.picture = picture_of_player_list(cli::parse_command_line(run_words).names.dos_player_list);
        }
        if (taking) {
            for (const auto& [side, name] : {std::pair{AMIGA_FOLDER, amiga_file}, std::pair{DOS_FOLDER, dos_file}}) {
                if (auto image = taking->image(side, name)) patched_images.push_back(std::move(*image));
            }
        }
    }
    add_written(AMIGA_FOLDER, amiga_before, amiga_path, outcome.written);
    if (request.with_overlay) {
        add_written(AMIGA_FOLDER, amiga_before, work / io::path_from_utf8(request.amiga[1].name), outcome.written);
    }
    if (!saves.empty()) add_written(AMIGA_FOLDER, saves_before, saves_path, outcome.written);
    add_written(DOS_FOLDER, dos_before, dos_path, outcome.written);
    outcome.written.insert(outcome.written.begin(), std::make_move_iterator(patched_images.begin()),
                           std::make_move_iterator(patched_images.end()));
    return outcome;
}

}  // namespace korvix::web
