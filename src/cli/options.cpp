#include "cli/options.h"

#include "io/paths.h"

namespace korvix::cli {

const char* const USAGE =
    "korvix ad|da[l][nn] <Amiga_path> <DOS_path>\n"
    "   ad - Amiga->DOS conversion\n"
    "   da - DOS->Amiga conversion\n"
    "    l - levels transfered too\n"
    "   nn - number of the levelset\n"
    "options: -b|--backup  keep each replaced file as NAME~, -n|--dry-run  write nothing, -h|--help, --version\n";

file_names compose_file_names(const std::filesystem::path& amiga_dir,
                              const std::filesystem::path& dos_dir, const std::string& set_number) {
    const std::string list_extension = set_number.empty() ? "LST" : "L" + set_number;
    const std::string data_extension = set_number.empty() ? "DAT" : "D" + set_number;
    return {
        amiga_dir / "ZEZA_",
        amiga_dir / "ZEZA_02",
        amiga_dir / "ZEZA_03",
        dos_dir / ("LEVEL." + list_extension),
        dos_dir / ("PLAYER." + list_extension),
        dos_dir / ("HALLFAME." + list_extension),
        dos_dir / ("LEVELS." + data_extension),
    };
}

namespace {

// Reads one option into the command; false when it is not one of ours.
bool read_flag(const std::string& flag, command& result) {
    if (flag == "--help" || flag == "-h") result.what = command::kind::help;
    else if (flag == "--version") result.what = command::kind::version;
    else if (flag == "--backup" || flag == "-b") result.backup = true;
    else if (flag == "--dry-run" || flag == "-n") result.dry_run = true;
    else return false;
    return true;
}

}  // namespace

command parse_command_line(std::span<const std::string> all_args) {
    command result;
    std::size_t first = 0;
    for (; first < all_args.size() && all_args[first].size() > 1 && all_args[first][0] == '-'; ++first) {
        const std::string& flag = all_args[first];
        if (flag == "--") {
            ++first;
            break;
        }
        // Short options may come together, as in -bn.
        bool understood = true;
        if (flag[1] != '-') {
            for (std::size_t i = 1; i < flag.size() && understood; ++i) {
                understood = read_flag(std::string{'-', flag[i]}, result);
            }
        } else {
            understood = read_flag(flag, result);
        }
        if (!understood) {
            result.what = command::kind::bad_flag;
            result.bad_flag = flag;
            return result;
        }
    }
    if (result.what != command::kind::run) return result;  // --help or --version

    const std::span<const std::string> args = all_args.subspan(first);
    if (args.size() < 3) {
        result.what = command::kind::too_few_arguments;
        return result;
    }

    // The word is read by position: direction, an unread character, the
    // level letter; a word of 4 or 5 characters ends in the level-set number.
    const std::string& word = args[0];
    if (word.empty() || (word[0] != 'a' && word[0] != 'd')) {
        result.what = command::kind::unknown_option;
        return result;
    }
    result.way = word[0] == 'a' ? direction::amiga_to_dos : direction::dos_to_amiga;
    result.levels = word.size() >= 3 && word[2] == 'l';
    if (word.size() == 4 || word.size() == 5) result.set_number = word.substr(word.size() - 2);
    // The number becomes part of a file name: it must not lead out of the directory.
    if (result.set_number.find_first_of("/\\") != std::string::npos) {
        result.what = command::kind::bad_set_number;
        return result;
    }
    result.names = compose_file_names(io::path_from_utf8(args[1]), io::path_from_utf8(args[2]), result.set_number);
    return result;
}

}  // namespace korvix::cli
