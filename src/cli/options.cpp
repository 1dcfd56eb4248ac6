#include "cli/options.h"

#include <array>
#include <string_view>

#include "io/binary_file.h"
#include "io/paths.h"

namespace korvix::cli {

const char* const USAGE =
    "korvix ad|da[l][nn] <Amiga_path> <DOS_path>\n"
    "   ad - Amiga->DOS conversion\n"
    "   da - DOS->Amiga conversion\n"
    "    l - levels transfered too\n"
    "   nn - number of the levelset\n"
    "      -b, --backup - keep each replaced file as NAME~\n"
    "     -n, --dry-run - check and report, but write nothing\n"
    "    --overlay PATH - a floppy's emulator overlay, or an install's save folder\n"
    "      --no-overlay - a floppy image or an install archive alone\n"
    "--dos-overlay PATH - a DOS folder's DOSBox overlay, or a game zip's save zip\n"
    "        -h, --help - print this text\n"
    "         --version - print the version\n";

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

// --overlay FILE (or --overlay=FILE) and --no-overlay, at args[i]; true when
// it was one of them, with i past its file. They exclude each other.
bool read_overlay_option(std::span<const std::string> args, std::size_t& i, command& result) {
    const std::string& arg = args[i];
    constexpr std::string_view joined = "--overlay=";
    using mode = io::overlay_choice::mode;
    const mode before = result.overlays.how;
    if (arg == "--no-overlay") {
        result.overlays.how = mode::none;
        result.overlays.named.clear();
    } else if (arg == "--overlay" || arg.starts_with(joined)) {
        std::string file;
        if (arg != "--overlay") {
            file = arg.substr(joined.size());
        } else if (i + 1 < args.size()) {
            file = args[++i];
        }
        if (file.empty()) {
            result.overlay_problem = "--overlay needs the overlay file after it";
            return true;
        }
        // Two would leave it to chance which one a job reads through.
        if (before == mode::named && result.overlay_problem.empty()) {
            result.overlay_problem = "--overlay can be given only once";
            return true;
        }
        result.overlays.how = mode::named;
        result.overlays.named = io::path_from_utf8(file);
    } else {
        return false;
    }
    if (before != mode::find && before != result.overlays.how && result.overlay_problem.empty()) {
        result.overlay_problem = "--overlay and --no-overlay cannot be given together";
    }
    return true;
}

// --dos-overlay PATH (or --dos-overlay=PATH), at args[i]; true when it was
// that option, with i past its path.
bool read_dos_overlay_option(std::span<const std::string> args, std::size_t& i, command& result) {
    const std::string& arg = args[i];
    constexpr std::string_view joined = "--dos-overlay=";
    if (arg != "--dos-overlay" && !arg.starts_with(joined)) return false;
    std::string named;
    if (arg != "--dos-overlay") {
        named = arg.substr(joined.size());
    } else if (i + 1 < args.size()) {
        named = args[++i];
    }
    if (!result.overlay_problem.empty()) return true;
    if (named.empty()) {
        result.overlay_problem = "--dos-overlay needs the overlay folder or the save zip after it";
    } else if (!result.overlays.dos_named.empty()) {
        result.overlay_problem = "--dos-overlay can be given only once";
    } else {
        result.overlays.dos_named = io::path_from_utf8(named);
    }
    return true;
}

}  // namespace

bool dos_name_forbids(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
    return std::string_view(" \"*+,./:;<=>?[\\]|").find(c) != std::string_view::npos;
}

command parse_command_line(std::span<const std::string> all_args) {
    command result;
    // Only the first three of the other arguments are used.
    std::array<const std::string*, 3> operands{};
    std::size_t operand_count = 0;
    bool options_ended = false;
    for (std::size_t i = 0; i < all_args.size(); ++i) {
        const std::string& arg = all_args[i];
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            if (operand_count < operands.size()) operands[operand_count++] = &arg;
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        if (read_overlay_option(all_args, i, result)) continue;
        if (read_dos_overlay_option(all_args, i, result)) continue;
        // Short options may come together, as in -bn.
        bool understood = true;
        if (arg[1] != '-') {
            for (std::size_t i = 1; i < arg.size() && understood; ++i) {
                understood = read_flag(std::string{'-', arg[i]}, result);
            }
        } else {
            understood = read_flag(arg, result);
        }
        if (!understood) {
            result.what = command::kind::bad_flag;
            result.bad_flag = arg;
            return result;
        }
    }
    if (result.what != command::kind::run) return result;  // --help or --version
    if (!result.overlay_problem.empty()) {
        result.what = command::kind::bad_overlay_option;
        return result;
    }
    result.operands = operand_count;
    if (operand_count < operands.size()) {
        result.what = command::kind::too_few_arguments;
        return result;
    }

    // The word is read by position: direction, an unread character, the
    // level letter; a word of 4 or 5 characters ends in the level-set number.
    const std::string& word = *operands[0];
    result.word = word;
    if (word.empty() || (word[0] != 'a' && word[0] != 'd')) {
        result.what = command::kind::unknown_option;
        return result;
    }
    result.way = word[0] == 'a' ? direction::amiga_to_dos : direction::dos_to_amiga;
    result.levels = word.size() >= 3 && word[2] == 'l';
    if (word.size() == 4 || word.size() == 5) result.set_number = word.substr(word.size() - 2);
    // The number becomes part of every DOS name: it must neither lead out of
    // the folder nor make a name that DOS could not hold.
    for (char c : result.set_number) {
        if (dos_name_forbids(c)) {
            result.what = command::kind::bad_set_number;
            result.bad_character = c;
            return result;
        }
    }
    // An unset shell variable must not quietly mean the current folder.
    result.empty_amiga_folder = operands[1]->empty();
    result.empty_dos_folder = operands[2]->empty();
    if (result.empty_amiga_folder || result.empty_dos_folder) {
        result.what = command::kind::empty_folder;
        return result;
    }
    result.names = compose_file_names(io::path_from_utf8(*operands[1]), io::path_from_utf8(*operands[2]),
                                      result.set_number);
    result.overlays.laid_over = result.names.amiga_player_file.parent_path();
    return result;
}

std::string dos_overlay_misuse(io::path_kind dos, const std::filesystem::path& dos_path, io::path_kind overlay,
                               const std::filesystem::path& overlay_path) {
    using kind = io::path_kind;
    const bool overlay_is_file = overlay != kind::folder && overlay != kind::nothing;
    if (dos == kind::archive) {
        if (overlay == kind::folder || overlay == kind::hard_disk) {
            return "--dos-overlay names the " + std::string(overlay == kind::folder ? "folder " : "hard-disk image ") +
                   io::quoted(overlay_path) + ", but " + io::quoted(dos_path) +
                   " is a game zip, whose save zip is a file";
        }
        return "";
    }
    if (dos != kind::folder && dos != kind::nothing) {
        return "--dos-overlay names an overlay for " + io::quoted(dos_path) +
               ", which is neither a DOS folder nor a game zip";
    }
    if (overlay_is_file) {
        return "--dos-overlay names the file " + io::quoted(overlay_path) + ", but " + io::quoted(dos_path) +
               " is a folder, whose DOSBox overlay is a folder";
    }
    std::error_code ignored;
    // A trailing separator names the same folder.
    const auto normal = [](const std::filesystem::path& path) { return (path / "").lexically_normal(); };
    if (normal(dos_path) == normal(overlay_path) ||
        (overlay == kind::folder && std::filesystem::equivalent(dos_path, overlay_path, ignored))) {
        return "--dos-overlay names the DOS folder " + io::quoted(dos_path) +
               " itself; DOSBox's overlay is another folder";
    }
    return "";
}

std::string overlay_misuse(io::path_kind amiga, const std::filesystem::path& amiga_path, io::path_kind overlay,
                           const std::filesystem::path& overlay_path) {
    using kind = io::path_kind;
    const bool install = amiga == kind::folder || amiga == kind::hard_disk || amiga == kind::archive;
    if (overlay == kind::archive) {
        return "--overlay names the install archive " + io::quoted(overlay_path) +
               ", which korvix never writes; name the folder the emulator keeps the saves in";
    }
    if (amiga == kind::floppy && (overlay == kind::folder || overlay == kind::hard_disk)) {
        return std::string("--overlay names ") + (overlay == kind::folder ? "the folder " : "the hard-disk image ") +
               io::quoted(overlay_path) + ", but " + io::quoted(amiga_path) +
               " is a floppy image, whose overlay is a file";
    }
    // A FAT image holds the DOS edition, never an Amiga disk's changes.
    if (overlay == kind::dos_disk && amiga == kind::floppy) {
        return "--overlay names the DOS disk image " + io::quoted(overlay_path) + ", but " + io::quoted(amiga_path) +
               " is a floppy image, whose overlay is an emulator's overlay file";
    }
    if (install && (overlay == kind::floppy || overlay == kind::other_file || overlay == kind::dos_disk)) {
        return std::string("--overlay names ") + (overlay == kind::dos_disk ? "the DOS disk image " : "the file ") +
               io::quoted(overlay_path) + ", but " + io::quoted(amiga_path) +
               " is an install, whose save folder is a folder or a folder inside a hard-disk image";
    }
    return "";
}

}  // namespace korvix::cli
