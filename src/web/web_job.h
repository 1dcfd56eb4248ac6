#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/options.h"
#include "io/binary_file.h"
#include "web/players_picture.h"

namespace korvix::web {

// A file as the page hands it over: its bare name and its bytes, or where
// it can be read (a file the browser lends, read only as the run asks, so
// that a large image is never copied).
struct picked_file {
    picked_file(std::string name, io::bytes data) : name(std::move(name)), data(std::move(data)) {}
    static picked_file lent(std::string name, std::filesystem::path source) {
        picked_file file(std::move(name), {});
        file.source = std::move(source);
        return file;
    }

    std::string name;
    io::bytes data;
    std::filesystem::path source;  // when not empty, the file itself in place of data
};

// What the page asks for, in the terms of its form.
struct conversion_request {
    cli::direction way = cli::direction::amiga_to_dos;
    bool levels = false;
    std::string set_number;            // empty, or the two characters of a DOS level set
    bool amiga_is_image = false;       // the Amiga side is one disk image, not a folder's files
    bool with_overlay = false;         // the image's emulator overlay follows it as the side's second file
    std::string image_folder;          // a folder inside that image ("Saves"), or empty for its root
    bool dos_is_image = false;         // the DOS side is one FAT disk image, not a folder's files
    std::string dos_folder;            // a folder inside that image ("GAME", "2/GAME"), or empty for its root
    std::vector<picked_file> amiga;
    std::vector<picked_file> dos;
    // The files of the Amiga side's save folder (an install archive's, as
    // the emulator keeps it), laid over it with --overlay; none, and the
    // command line looks for one where the emulators keep theirs.
    std::vector<picked_file> saves;
};

// A file the run wrote, or replaced even with the same bytes. A lent
// hard-disk or FAT image is not copied to be written: it comes back as its
// changed blocks, each 512 bytes at its number, for the page to put in place.
struct written_file {
    std::string side;  // "amiga" or "dos"
    std::string name;  // as it stands in its folder, or the image's name
    io::bytes data;
    bool lent_image = false;                                          // the picked image with changed_blocks
    std::vector<std::pair<std::uint64_t, io::bytes>> changed_blocks;  // by number, in place of data
};

struct conversion_outcome {
    int status = 0;
    std::string report;  // standard output, as the command line prints it
    std::string errors;  // standard error, one line per message
    std::vector<written_file> written;
    std::optional<players_picture> picture;  // once the players' report is printed
};

// Lays the picked files out under work (which it empties first) as the
// folders "amiga" and "dos", or the image (and its overlay beside it) and
// "dos", or either folder and the DOS image (a lent hard-disk or DOS image
// as a link to it, other lent files copied in), and the save folder's files
// in "saves", runs the command line there on the composed words (naming an
// image as 'Game.adf/Saves' or 'dos.img/GAME' when a folder inside it is
// asked for, the overlay with --overlay when the command line would not find
// it by its name, and the save folder with --overlay), and hands back what
// it printed and every file it wrote. Paths in messages read as they would
// for a command run in work.
conversion_outcome run_conversion(const conversion_request& request, const std::filesystem::path& work);

}  // namespace korvix::web
