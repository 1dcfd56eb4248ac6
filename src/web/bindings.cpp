// The page's way into the converter: one call per press of Convert, over
// plain JavaScript objects.

#include <algorithm>
#include <iterator>

#include <emscripten/bind.h>
#include <emscripten/heap.h>
#include <emscripten/val.h>

#include "archive/install_archive.h"
#include "fat_fs/disk.h"
#include "places/recognise.h"
#include "web/web_job.h"

namespace {

using emscripten::val;
using korvix::web::picked_file;

std::vector<picked_file> picked_files(const val& list) {
    std::vector<picked_file> files;
    const auto count = list["length"].as<unsigned>();
    for (unsigned i = 0; i < count; ++i) {
        const val file = list[i];
        if (file["source"].isString()) {
            files.push_back(picked_file::lent(file["name"].as<std::string>(), file["source"].as<std::string>()));
        } else {
            files.push_back({file["name"].as<std::string>(),
                             emscripten::convertJSArrayToNumberVector<std::uint8_t>(file["data"])});
        }
    }
    return files;
}

// The players of the picture beside the report, or null:
// {file, players: [{number, name, level, finished, hours, minutes, seconds,
//                   levels: ["solved" | "skipped" | "open" | "other", ... one a level]}]}
val picture_value(const std::optional<korvix::web::players_picture>& picture) {
    if (!picture) return val::null();
    static const char* const MARKS[] = {"open", "solved", "skipped", "other"};  // by level_mark
    static_assert(std::size(MARKS) == static_cast<std::size_t>(korvix::level_mark::other) + 1);
    val players = val::array();
    for (const korvix::player_view& view : picture->players) {
        val levels = val::array();
        for (korvix::level_mark mark : view.levels) levels.call<void>("push", val(MARKS[static_cast<int>(mark)]));
        val player = val::object();
        player.set("number", static_cast<unsigned>(view.number));
        player.set("name", view.name);
        player.set("level", view.level);
        player.set("finished", view.finished);
        player.set("hours", view.hours);
        player.set("minutes", view.minutes);
        player.set("seconds", view.seconds);
        player.set("levels", levels);
        players.call<void>("push", player);
    }
    val value = val::object();
    value.set("file", picture->file);
    value.set("players", players);
    return value;
}

// A copy: a view would go stale when memory grows.
val copied(const korvix::io::bytes& data) {
    return val(emscripten::typed_memory_view(data.size(), data.data())).call<val>("slice");
}

// request: {toDos, levels, setNumber, amigaIsImage, withOverlay, imageFolder, dosIsImage, dosFolder,
//           amiga: [{name, data} or {name, source}], dos: [...], saves: [...] (the save folder's, or none)}
// answer:  {status, report, errors, written: [{side, name, data, changedBlocks (a lent image's: [{number, data}])}], picture}
val convert(const val& request) {
    korvix::web::conversion_request asked;
    asked.way = request["toDos"].as<bool>() ? korvix::cli::direction::amiga_to_dos
                                            : korvix::cli::direction::dos_to_amiga;
    asked.levels = request["levels"].as<bool>();
    asked.set_number = request["setNumber"].as<std::string>();
    asked.amiga_is_image = request["amigaIsImage"].as<bool>();
    asked.with_overlay = request["withOverlay"].as<bool>();
    asked.image_folder = request["imageFolder"].as<std::string>();
    asked.dos_is_image = request["dosIsImage"].as<bool>();
    asked.dos_folder = request["dosFolder"].as<std::string>();
    asked.amiga = picked_files(request["amiga"]);
    asked.dos = picked_files(request["dos"]);
    if (!request["saves"].isUndefined()) asked.saves = picked_files(request["saves"]);

    const korvix::web::conversion_outcome outcome = korvix::web::run_conversion(asked, "/work");
    val written = val::array();
    for (const auto& file : outcome.written) {
        val entry = val::object();
        entry.set("side", file.side);
        entry.set("name", file.name);
        entry.set("data", copied(file.data));
        if (file.lent_image) {
            val blocks = val::array();
            for (const auto& [n, data] : file.changed_blocks) {
                val changed = val::object();
                changed.set("number", static_cast<double>(n));
                changed.set("data", copied(data));
                blocks.call<void>("push", changed);
            }
            entry.set("changedBlocks", blocks);
        }
        written.call<void>("push", entry);
    }
    val answer = val::object();
    answer.set("status", outcome.status);
    answer.set("report", outcome.report);
    answer.set("errors", outcome.errors);
    answer.set("written", written);
    answer.set("picture", picture_value(outcome.picture));
    return answer;
}

// Whether a file is a disk image, told from its first bytes and its size as
// the command line tells it: the kind's name, or "" for any other file.
std::string image_kind_of(const val& head, double size) {
    using korvix::disk_image::image_kind;
    const auto bytes = emscripten::convertJSArrayToNumberVector<std::uint8_t>(head);
    const auto kind = korvix::disk_image::recognise_image(bytes, static_cast<std::uint64_t>(size), "");
    if (!kind) return "";
    switch (kind.value()) {
        case image_kind::floppy: return "floppy";
        case image_kind::packed_floppy: return "packed_floppy";
        case image_kind::extended_floppy: return "extended_floppy";
        case image_kind::partitioned: return "partitioned";
        case image_kind::bare_partition: return "bare_partition";
    }
    return "";
}

// Whether a file is an install archive, told from its first bytes as the
// command line tells it: "archive", or "" for any other file.
std::string archive_kind_of(const val& head) {
    const auto bytes = emscripten::convertJSArrayToNumberVector<std::uint8_t>(head);
    return korvix::archive::recognise_archive(bytes) ? "archive" : "";
}

// Whether the one file picked for the DOS side is a disk image, told as the
// command line tells it: "dos" for a DOS disk (one korvix refuses among
// them, so that its refusal is what the page shows), "amiga" for an Amiga
// image, which the command line refuses there by its kind, or "" for any
// other file. head is the file's first bytes, last its last 512.
std::string dos_image_kind_of(const val& head, const val& last, double size) {
    const auto first_bytes = emscripten::convertJSArrayToNumberVector<std::uint8_t>(head);
    const auto last_bytes = emscripten::convertJSArrayToNumberVector<std::uint8_t>(last);
    if (first_bytes.size() < korvix::fat_fs::BLOCK_SIZE || last_bytes.size() != korvix::fat_fs::BLOCK_SIZE) return "";
    korvix::amiga_disk::block first{}, end{};
    std::copy_n(first_bytes.begin(), first.size(), first.begin());
    std::copy_n(last_bytes.begin(), end.size(), end.begin());
    const auto disk = korvix::fat_fs::recognise_dos_disk(first, end, static_cast<std::uint64_t>(size), "");
    if (!disk || disk.value()) return "dos";
    return image_kind_of(head, size).empty() ? "" : "amiga";
}

// The module's memory as it stands, which only grows.
double heap_size() { return static_cast<double>(emscripten_get_heap_size()); }

}  // namespace

EMSCRIPTEN_BINDINGS(korvix) {
    emscripten::function("convert", &convert);
    emscripten::function("image_kind_of", &image_kind_of);
    emscripten::function("dos_image_kind_of", &dos_image_kind_of);
    emscripten::function("archive_kind_of", &archive_kind_of);
    emscripten::function("heap_size", &heap_size);
}
