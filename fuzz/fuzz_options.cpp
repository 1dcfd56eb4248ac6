// Any command line: the option word never moves a file out of the folder it
// belongs to, and every name is the fixed name of its file.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cli/options.h"

using namespace korvix::cli;
namespace fs = std::filesystem;

namespace {

// Cuts the input into arguments, lets parse_command_line read them, and then works out the
// expected result a second time from the raw arguments. The word and the two folders are picked
// out by a small scan of their own, and the file names built from them are compared with those in
// cmd.names. in_folder makes that comparison on the paths alone, without touching the disk.
bool in_folder(const fs::path& name, const std::string& folder, const std::string& file_name) {
    return name == fs::path(folder) / file_name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The arguments, separated by NUL bytes as they are in memory.
    std::vector<std::string> args(1);
    // Five NUL bytes start a sixth argument and end the loop, so that one stays empty. An empty
    // input still gives one empty argument.
    for (std::size_t i = 0; i < size && args.size() <= 5; ++i) {
        if (data[i] == 0) args.emplace_back();
        else args.back() += static_cast<char>(data[i]);
    }
    const command cmd = parse_command_line(args);
    if (cmd.what != command::kind::run) return 0;

    // Options stand anywhere before "--"; the other arguments are the word
    // and the folders; --overlay and --dos-overlay take the one after them.
    std::vector<std::string> others;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!options_ended && arg == "--") options_ended = true;
        else if (!options_ended && (arg == "--overlay" || arg == "--dos-overlay")) ++i;  // its path
        else if (options_ended || arg.size() < 2 || arg[0] != '-') others.push_back(arg);
    }
    KORVIX_CHECK(others.size() >= 3, "%zu arguments besides the options", others.size());
    const std::string& word = others[0];
    const std::string& amiga_dir = others[1];
    const std::string& dos_dir = others[2];
    KORVIX_CHECK(!amiga_dir.empty() && !dos_dir.empty(), "an empty folder");
    KORVIX_CHECK(word[0] == 'a' || word[0] == 'd', "word %s", word.c_str());
    KORVIX_CHECK(cmd.levels == (word.size() >= 3 && word[2] == 'l'), "word %s", word.c_str());
    const std::string number = cmd.set_number;
    // Only a word of four or five characters carries a set number; with any other length it must
    // be empty.
    KORVIX_CHECK(number.empty() == (word.size() != 4 && word.size() != 5), "word %s", word.c_str());
    for (char c : number) {
        const auto byte = static_cast<unsigned char>(c);
        // The number becomes part of a file's extension, so it may hold no separator, dot or other
        // character that DOS short names forbid. Bytes from 0x80 up are allowed.
        KORVIX_CHECK(byte > ' ' && byte != 0x7F && std::string_view("\"*+,./:;<=>?[\\]|").find(c) == std::string_view::npos,
                     "word %s", word.c_str());
    }

    // Set number "7" gives LEVEL.L7 and LEVELS.D7; without a number they are LEVEL.LST and
    // LEVELS.DAT.
    const std::string list = number.empty() ? "LST" : "L" + number, data_ext = number.empty() ? "DAT" : "D" + number;
    const file_names& n = cmd.names;
    KORVIX_CHECK(in_folder(n.amiga_level_prefix, amiga_dir, "ZEZA_"), "%s", n.amiga_level_prefix.c_str());
    KORVIX_CHECK(in_folder(n.amiga_level_list, amiga_dir, "ZEZA_02"), "%s", n.amiga_level_list.c_str());
    KORVIX_CHECK(in_folder(n.amiga_player_file, amiga_dir, "ZEZA_03"), "%s", n.amiga_player_file.c_str());
    KORVIX_CHECK(in_folder(n.dos_level_list, dos_dir, "LEVEL." + list), "%s", n.dos_level_list.c_str());
    KORVIX_CHECK(in_folder(n.dos_player_list, dos_dir, "PLAYER." + list), "%s", n.dos_player_list.c_str());
    KORVIX_CHECK(in_folder(n.dos_hall_of_fame, dos_dir, "HALLFAME." + list), "%s", n.dos_hall_of_fame.c_str());
    KORVIX_CHECK(in_folder(n.dos_level_data, dos_dir, "LEVELS." + data_ext), "%s", n.dos_level_data.c_str());
    // The names above were rebuilt with the same number, so a separator in it would match on both
    // sides; comparing the parent folders shows it. Joining "x" first makes a folder given as
    // "dir/" compare as "dir", like the names' own parents.
    for (const fs::path* name : {&n.dos_level_list, &n.dos_player_list, &n.dos_hall_of_fame, &n.dos_level_data}) {
        KORVIX_CHECK(name->parent_path() == (fs::path(dos_dir) / "x").parent_path(), "%s", name->c_str());
    }
    return 0;
}
