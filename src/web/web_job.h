#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "io/binary_file.h"
#include "web/players_picture.h"

namespace korvix::web {

// A file as the page hands it over: its bare name and its bytes.
struct picked_file {
    std::string name;
    io::bytes data;
};

// What the page asks for, in the terms of its form.
struct conversion_request {
    cli::direction way = cli::direction::amiga_to_dos;
    bool levels = false;
    std::string set_number;            // empty, or the two characters of a DOS level set
    bool amiga_is_image = false;       // the Amiga side is one disk image, not a folder's files
    std::string image_folder;          // a folder inside that image ("Saves"), or empty for its root
    std::vector<picked_file> amiga;
    std::vector<picked_file> dos;
};

// A file the run wrote, or replaced even with the same bytes.
struct written_file {
    std::string side;  // "amiga" or "dos"
    std::string name;  // as it stands in its folder, or the image's name
    io::bytes data;
};

struct conversion_outcome {
    int status = 0;
    std::string report;  // standard output, as the command line prints it
    std::string errors;  // standard error, one line per message
    std::vector<written_file> written;
    std::optional<players_picture> picture;  // once the players' report is printed
};

// Lays the picked files out under work (which it empties first) as the
// folders "amiga" and "dos", or the image and "dos", runs the command line
// there on the composed word (naming the image as 'Game.adf/Saves' when a
// folder inside it is asked for), and hands back what it printed and every file
// it wrote. Paths in messages read as they would for a command run in work.
conversion_outcome run_conversion(const conversion_request& request, const std::filesystem::path& work);

}  // namespace korvix::web
