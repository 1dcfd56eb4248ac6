#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "io/store.h"
#include "places/open_place.h"

namespace korvix::cli {

// Every file of both editions that a run may touch.
struct file_names {
    std::filesystem::path amiga_level_prefix;  // ZEZA_, completed by each level's number
    std::filesystem::path amiga_level_list;    // ZEZA_02
    std::filesystem::path amiga_player_file;   // ZEZA_03
    std::filesystem::path dos_level_list;      // LEVEL.LST or LEVEL.Lnn
    std::filesystem::path dos_player_list;     // PLAYER.LST or PLAYER.Lnn
    std::filesystem::path dos_hall_of_fame;    // HALLFAME.LST or HALLFAME.Lnn
    std::filesystem::path dos_level_data;      // LEVELS.DAT or LEVELS.Dnn
};

// The level-set number goes into the extension of every DOS name; an empty
// one gives the fixed extensions.
file_names compose_file_names(const std::filesystem::path& amiga_dir,
                              const std::filesystem::path& dos_dir, const std::string& set_number);

enum class direction { amiga_to_dos, dos_to_amiga };

struct command {
    enum class kind {
        run, help, version, too_few_arguments, unknown_option, bad_set_number, bad_flag, empty_folder,
        bad_overlay_option
    };
    kind what = kind::run;
    bool backup = false;   // -b, --backup
    bool dry_run = false;  // -n, --dry-run
    io::overlay_choice overlays;  // --overlay FILE, --no-overlay
    std::string overlay_problem;  // why the overlay options cannot be followed (--dos-overlay's too)
    std::string bad_flag;  // the option that was not understood
    std::string word;      // the option word as given
    char bad_character = 0;  // the first one of the level-set number that no DOS name may hold
    bool empty_amiga_folder = false, empty_dos_folder = false;
    std::size_t operands = 0;  // how many of the word and the two folders were given
    direction way = direction::amiga_to_dos;
    bool levels = false;
    std::string set_number;  // empty when the word names none
    file_names names;
};

// Reads the arguments that follow the program name in the GNU style:
// options may stand anywhere before "--", and the others are, in order, the
// option word and the two folders; any further ones are ignored.
command parse_command_line(std::span<const std::string> args);

// Why --overlay cannot name what it names for this Amiga side, or empty
// when it can: a floppy's overlay is a file, an install's save folder a
// folder (on disk or inside a hard-disk image), and an archive is neither.
// A side or an overlay that is not there yet is left to the job.
std::string overlay_misuse(io::path_kind amiga, const std::filesystem::path& amiga_path, io::path_kind overlay,
                           const std::filesystem::path& overlay_path);

// Why --dos-overlay cannot name what it names for this DOS side, or empty
// when it can: a DOS folder's DOSBox overlay is another folder, a game zip's
// save zip a file. What is not there yet is left to the job.
std::string dos_overlay_misuse(io::path_kind dos, const std::filesystem::path& dos_path, io::path_kind overlay,
                               const std::filesystem::path& overlay_path);

// True for a character that no DOS file name may hold.
bool dos_name_forbids(char c);

extern const char* const USAGE;

}  // namespace korvix::cli
