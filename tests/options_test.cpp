/*
 * Feeds argument lists to parse_command_line and compares the command that comes back: its kind,
 * direction, switches, overlay choice and the file names composed from the two folders. Several
 * tests walk a table of inputs and expected results, and some of them compare the remaining fields
 * only where a row expects a command that can run. The overlay misuse checks are handed path kinds
 * and names directly and answer with an empty text when the pair fits. The rest covers the usage
 * text, the file names, how a thrown failure becomes an exit status, and, outside Windows, a
 * stream buffer that writes to a descriptor.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "cli/dispatch.h"
#include "cli/options.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "io/descriptor_stream.h"
#endif

using namespace korvix::cli;

namespace {

// One option word and the command it should give. Rows that expect an error fill the last three
// fields with placeholders, because the loop leaves before comparing them.
struct word_case {
    const char* word;
    command::kind what;
    direction way;
    bool levels;
    const char* player_list;  // file name of the DOS player list
};

// The rows fit one rule: character 0 picks the direction, an l as character 2 turns levels on, and
// the last two characters of a word four or five long are the set number. So "adl07" gives levels
// and PLAYER.L07, while "adlx" gives levels and also the number "lx". The number ends up in a file
// name, and the rows with a slash, colon, star, space or control character in it are refused.
TEST(parse_command_line, option_word_by_position) {
    using k = command::kind;
    const auto a = direction::amiga_to_dos, d = direction::dos_to_amiga;
    const word_case cases[] = {
        {"ad", k::run, a, false, "PLAYER.LST"},
        {"adl", k::run, a, true, "PLAYER.LST"},
        {"ad01", k::run, a, false, "PLAYER.L01"},   // character 2 is the digit 0
        {"adl07", k::run, a, true, "PLAYER.L07"},
        {"dal07", k::run, d, true, "PLAYER.L07"},
        {"adlx", k::run, a, true, "PLAYER.Llx"},    // length 4: the number is "lx"
        {"aa", k::run, a, false, "PLAYER.LST"},     // character 1 is never read
        {"dz", k::run, d, false, "PLAYER.LST"},
        {"a", k::run, a, false, "PLAYER.LST"},
        {"adxyzw", k::run, a, false, "PLAYER.LST"}, // length 6 has no number
        {"", k::unknown_option, a, false, ""},
        {"xa", k::unknown_option, a, false, ""},
        {"Ad", k::unknown_option, a, false, ""},    // the check is case-sensitive
        {"xd/1", k::unknown_option, a, false, ""},  // the direction is checked first
        {"ad/1", k::bad_set_number, a, false, ""},
        {"adl\\1", k::bad_set_number, a, false, ""},
        {"ad:x", k::bad_set_number, a, false, ""},  // an alternate data stream on Windows
        {"da**", k::bad_set_number, a, false, ""},
        {"adl 1", k::bad_set_number, a, false, ""},
        {"ad\x1b" "1", k::bad_set_number, a, false, ""},
        {"ad_-", k::run, a, false, "PLAYER.L_-"},   // DOS allows these
        {"ad!#", k::run, a, false, "PLAYER.L!#"},
        {"ad\xc3\xa9", k::run, a, false, "PLAYER.L\xc3\xa9"},  // bytes above 127 too
        {"ad\x7f" "1", k::bad_set_number, a, false, ""},
    };
    // The two folders stay the same on each pass, so a difference in the result comes from the
    // word alone. They must be there, since fewer than three arguments would give
    // too_few_arguments.
    for (const word_case& c : cases) {
        const std::vector<std::string> args{c.word, "amiga", "dos"};
        const command cmd = parse_command_line(args);
        EXPECT_EQ(cmd.what, c.what) << c.word;
        // A refused word has no direction or file names worth comparing; its row holds only
        // placeholders for them.
        if (c.what != k::run) continue;
        EXPECT_EQ(cmd.way, c.way) << c.word;
        EXPECT_EQ(cmd.levels, c.levels) << c.word;
        // The full path checks two things at once: the second folder is taken as the DOS side, and
        // the set number replaces the last two letters of the extension.
        EXPECT_EQ(cmd.names.dos_player_list, std::filesystem::path("dos") / c.player_list) << c.word;
    }
}

// A word needs both folders after it, so zero, one or two arguments are too few. Help and version
// need neither word nor folders, and a fourth argument is passed over rather than refused.
TEST(parse_command_line, arguments_around_the_word) {
    using k = command::kind;
    const std::vector<std::vector<std::string>> too_few{{}, {"ad"}, {"ad", "amiga"}};
    for (const auto& args : too_few) EXPECT_EQ(parse_command_line(args).what, k::too_few_arguments);
    EXPECT_EQ(parse_command_line(std::vector<std::string>{"--help"}).what, k::help);
    EXPECT_EQ(parse_command_line(std::vector<std::string>{"-h"}).what, k::help);
    EXPECT_EQ(parse_command_line(std::vector<std::string>{"--version"}).what, k::version);
    EXPECT_EQ(parse_command_line(std::vector<std::string>{"ad", "a", "d", "extra"}).what, k::run);
}

// Options may stand before, between or after the word and the folders, and what is left keeps its
// order. A "--" ends the options, so whatever follows it is a plain argument even with a dash in
// front.
TEST(parse_command_line, options_before_the_word) {
    using k = command::kind;
    using args = std::vector<std::string>;
    // Both switches are compared on each row, errors and help included, so a switch read before
    // the parse gives up must still show in the command.
    struct flag_case {
        args given;
        k what;
        bool backup, dry_run;
    };
    // In {"ad", "-b", "d"} the switch is taken out, which leaves two arguments and so too few,
    // with backup still set. "-bn" is two short options in one, and "--back" is refused rather
    // than taken as a shortened "--backup".
    const flag_case cases[] = {
        {{"-b", "ad", "a", "d"}, k::run, true, false},
        {{"--backup", "--dry-run", "ad", "a", "d"}, k::run, true, true},
        {{"-bn", "da", "a", "d"}, k::run, true, true},
        {{"-n", "--", "ad", "a", "d"}, k::run, false, true},
        {{"ad", "a", "d", "-n"}, k::run, false, true},  // options stand anywhere
        {{"ad", "-b", "a", "d"}, k::run, true, false},
        {{"ad", "a", "d", "more", "-bn"}, k::run, true, true},
        {{"ad", "-b", "d"}, k::too_few_arguments, true, false},
        {{"--", "ad", "-b", "d"}, k::run, false, false},  // after "--", "-b" is the Amiga folder
        {{"ad", "a", "d", "--", "-n"}, k::run, false, false},
        {{"ad", "a", "d", "--help"}, k::help, false, false},
        {{"-n", "--help"}, k::help, false, true},
        {{"-x", "ad", "a", "d"}, k::bad_flag, false, false},
        {{"--back", "ad", "a", "d"}, k::bad_flag, false, false},
    };
    for (const flag_case& c : cases) {
        const command cmd = parse_command_line(c.given);
        // The label is only the first argument, so several rows print the same "ad"; the expected
        // values in the failure tell them apart. Reading element 0 also means that no row may have
        // an empty argument list.
        EXPECT_EQ(cmd.what, c.what) << c.given[0];
        EXPECT_EQ(cmd.backup, c.backup) << c.given[0];
        EXPECT_EQ(cmd.dry_run, c.dry_run) << c.given[0];
    }
    // The same text is a switch before "--" and the Amiga folder after it.
    EXPECT_EQ(parse_command_line(args{"-b", "ad", "--", "-b", "d"}).names.amiga_player_file,
              std::filesystem::path("-b/ZEZA_03"));
    EXPECT_EQ(parse_command_line(args{"ad", "-", "d"}).names.amiga_player_file, std::filesystem::path("-/ZEZA_03"))
        << "a lone - is a folder";
}

// Found by fuzzing: with an option first, the word and the folders are the
// arguments after it.
TEST(parse_command_line, an_option_moves_the_word_and_the_folders_along) {
    // The word is 19 bytes long, too long to hold a set number. That is why its slash is not
    // refused as it is in "ad/1", and why the set number stays empty. Character 2 is not an l, so
    // levels stays off.
    const std::string word = "ad$?a\xff\xff\xffL\xf3\xff?a\xff\xff\xffg/\x02";
    // The empty argument at the end comes after both folders. It is an extra one, so it must not
    // count as an empty folder.
    const command cmd = parse_command_line(std::vector<std::string>{"-b", word, "a", "d", ""});
    ASSERT_EQ(cmd.what, command::kind::run);
    EXPECT_TRUE(cmd.backup);
    EXPECT_EQ(cmd.way, direction::amiga_to_dos);
    EXPECT_FALSE(cmd.levels);
    EXPECT_EQ(cmd.set_number, "");
    EXPECT_EQ(cmd.names.amiga_player_file, std::filesystem::path("a/ZEZA_03"));
    EXPECT_EQ(cmd.names.dos_player_list, std::filesystem::path("d/PLAYER.LST"));

    // Here the empty arguments are the folders themselves. Both flags must be set in one parse, so
    // checking cannot end at the first empty folder.
    const command empty = parse_command_line(std::vector<std::string>{"-b", word, "", "", ""});
    EXPECT_EQ(empty.what, command::kind::empty_folder) << "an empty folder is never the current one";
    EXPECT_TRUE(empty.empty_amiga_folder);
    EXPECT_TRUE(empty.empty_dos_folder);
}

// Without an option the mode is find, a file makes it named, and --no-overlay makes it none.
// Repeating --no-overlay is harmless, but a second --overlay is refused even with the same path,
// and the two options exclude each other in either order.
TEST(parse_command_line, overlay_options_pick_how_a_floppy_is_read) {
    using args = std::vector<std::string>;
    using mode = korvix::io::overlay_choice::mode;
    // The problem text is compared on each row and is empty where the command can run. The mode
    // and the named file count only on run rows, so the mode in an error row is never compared.
    const struct {
        const char* what;
        args given;
        command::kind kind;
        mode how;
        const char* named;
        const char* problem;
    } cases[] = {
        {"no option: the overlay found", {"ad", "a", "d"}, command::kind::run, mode::find, "", ""},
        {"a file after --overlay", {"--overlay", "x.sdf", "ad", "a", "d"}, command::kind::run, mode::named, "x.sdf", ""},
        {"a file joined to --overlay", {"ad", "a", "--overlay=-x.sdf", "d"}, command::kind::run, mode::named, "-x.sdf", ""},
        {"the image alone", {"ad", "a", "d", "--no-overlay"}, command::kind::run, mode::none, "", ""},
        {"the same twice", {"--no-overlay", "--no-overlay", "ad", "a", "d"}, command::kind::run, mode::none, "", ""},
        {"--overlay without a file", {"ad", "a", "d", "--overlay"}, command::kind::bad_overlay_option, mode::find, "",
         "--overlay needs the overlay file after it"},
        {"--overlay= without a file", {"--overlay=", "ad", "a", "d"}, command::kind::bad_overlay_option, mode::find,
         "", "--overlay needs the overlay file after it"},
        {"both", {"--overlay", "x", "--no-overlay", "ad", "a", "d"}, command::kind::bad_overlay_option, mode::none, "",
         "--overlay and --no-overlay cannot be given together"},
        {"both, --no-overlay first", {"--no-overlay", "--overlay=x", "ad", "a", "d"}, command::kind::bad_overlay_option,
         mode::none, "", "--overlay and --no-overlay cannot be given together"},
        {"--overlay twice", {"--overlay", "x", "ad", "a", "d", "--overlay", "y"}, command::kind::bad_overlay_option,
         mode::none, "", "--overlay can be given only once"},
        {"--overlay twice, the same path", {"--overlay=x", "--overlay=x", "ad", "a", "d"},
         command::kind::bad_overlay_option, mode::none, "", "--overlay can be given only once"},
    };
    for (const auto& c : cases) {
        const command cmd = parse_command_line(c.given);
        EXPECT_EQ(cmd.what, c.kind) << c.what;
        EXPECT_EQ(cmd.overlay_problem, c.problem) << c.what;
        // After a refused option the overlay choice is left unchecked; the kind and the problem
        // text are the whole result.
        if (c.kind != command::kind::run) continue;
        EXPECT_EQ(cmd.overlays.how, c.how) << c.what;
        EXPECT_EQ(cmd.overlays.named, std::filesystem::path(c.named)) << c.what;
        // Shows that the overlay's file was taken out along with its option. Were "x.sdf" left
        // among the plain arguments, the word and the folders would shift by one.
        EXPECT_EQ(cmd.names.amiga_player_file, std::filesystem::path("a/ZEZA_03")) << c.what;
    }
}

// A floppy's overlay is a file; an install's save folder is a folder, on
// disk or inside a hard-disk image; an archive is never written, so it is
// no one's overlay. What is not there yet is left to the job to tell.
TEST(overlay_misuse, what_overlay_fits_which_amiga_side) {
    using k = korvix::io::path_kind;
    // The quoted 'o' and 'a' are the names the loop below passes in, so these texts also check
    // that each name lands in its proper place.
    const std::string floppy_folder = "--overlay names the folder 'o', but 'a' is a floppy image, whose overlay is a file";
    const std::string floppy_hdf =
        "--overlay names the hard-disk image 'o', but 'a' is a floppy image, whose overlay is a file";
    const std::string install_file =
        "--overlay names the file 'o', but 'a' is an install, whose save folder is a folder or a folder inside a "
        "hard-disk image";
    // This text does not mention the Amiga side: the table expects it for a floppy and for an
    // archive alike.
    const std::string archive =
        "--overlay names the install archive 'o', which korvix never writes; name the folder the emulator keeps the "
        "saves in";
    const std::string floppy_fat =
        "--overlay names the DOS disk image 'o', but 'a' is a floppy image, whose overlay is an emulator's overlay file";
    const std::string install_fat =
        "--overlay names the DOS disk image 'o', but 'a' is an install, whose save folder is a folder or a folder "
        "inside a hard-disk image";
    // Each row pairs the kind of the Amiga side with the kind of the overlay, and an empty misuse
    // means the pair is accepted. An overlay that does not exist yet passes for a floppy, an
    // archive and a folder. When the Amiga side itself is missing, a folder, a floppy and a DOS
    // disk image all pass, as there is nothing yet to hold them against.
    const struct {
        k amiga, overlay;
        std::string misuse;
    } cases[] = {
        {k::floppy, k::floppy, ""},          {k::floppy, k::nothing, ""},         {k::floppy, k::other_file, ""},
        {k::floppy, k::folder, floppy_folder}, {k::floppy, k::hard_disk, floppy_hdf}, {k::floppy, k::archive, archive},
        {k::archive, k::folder, ""},         {k::archive, k::hard_disk, ""},      {k::archive, k::nothing, ""},
        {k::archive, k::floppy, install_file}, {k::archive, k::other_file, install_file},
        {k::archive, k::archive, archive},
        {k::folder, k::folder, ""},          {k::folder, k::hard_disk, ""},       {k::folder, k::nothing, ""},
        {k::folder, k::floppy, install_file},
        {k::hard_disk, k::folder, ""},       {k::hard_disk, k::floppy, install_file},
        {k::nothing, k::folder, ""},         {k::nothing, k::floppy, ""},         {k::other_file, k::folder, ""},
        {k::floppy, k::dos_disk, floppy_fat}, {k::folder, k::dos_disk, install_fat}, {k::archive, k::dos_disk, install_fat},
        {k::nothing, k::dos_disk, ""},
    };
    for (const auto& c : cases) {
        // The kinds are printed as their enumerator values, which is what tells one failing pair
        // from another, since the names are the same throughout.
        EXPECT_EQ(overlay_misuse(c.amiga, "a", c.overlay, "o"), c.misuse)
            << "Amiga side " << static_cast<int>(c.amiga) << ", overlay " << static_cast<int>(c.overlay);
    }
}

// --dos-overlay names one path for the DOS side; it is read apart from the
// Amiga side's --overlay and --no-overlay.
TEST(parse_command_line, dos_overlay_names_the_dos_sides_overlay) {
    using args = std::vector<std::string>;
    // A second --dos-overlay is refused whether it is joined with = or written apart, even for the
    // same path. Next to --no-overlay it is accepted, because the two options speak of different
    // sides.
    const struct {
        const char* what;
        args given;
        command::kind kind;
        const char* named;
        const char* problem;
    } cases[] = {
        {"a folder after it", {"ad", "a", "d", "--dos-overlay", "ovl/GAME"}, command::kind::run, "ovl/GAME", ""},
        {"joined, before the word", {"--dos-overlay=-s.pure.zip", "da", "a", "d"}, command::kind::run, "-s.pure.zip", ""},
        {"beside --no-overlay", {"--no-overlay", "ad", "a", "d", "--dos-overlay", "o"}, command::kind::run, "o", ""},
        {"without a path", {"ad", "a", "d", "--dos-overlay"}, command::kind::bad_overlay_option, "",
         "--dos-overlay needs the overlay folder or the save zip after it"},
        {"joined to nothing", {"--dos-overlay=", "ad", "a", "d"}, command::kind::bad_overlay_option, "",
         "--dos-overlay needs the overlay folder or the save zip after it"},
        {"twice", {"--dos-overlay", "o", "ad", "a", "d", "--dos-overlay=o"}, command::kind::bad_overlay_option, "",
         "--dos-overlay can be given only once"},
    };
    for (const auto& c : cases) {
        const command cmd = parse_command_line(c.given);
        EXPECT_EQ(cmd.what, c.kind) << c.what;
        EXPECT_EQ(cmd.overlay_problem, c.problem) << c.what;
        if (c.kind != command::kind::run) continue;
        EXPECT_EQ(cmd.overlays.dos_named, std::filesystem::path(c.named)) << c.what;
        // The DOS folder must still be "d", which shows that the overlay's path was not counted as
        // a folder.
        EXPECT_EQ(cmd.names.dos_player_list, std::filesystem::path("d/PLAYER.LST")) << c.what;
    }
}

// A DOS folder's overlay is another folder; a game zip's save zip is a file.
TEST(dos_overlay_misuse, what_overlay_fits_which_dos_side) {
    using k = korvix::io::path_kind;
    const std::string zip_folder = "--dos-overlay names the folder 'o', but 'd' is a game zip, whose save zip is a file";
    const std::string zip_hdf =
        "--dos-overlay names the hard-disk image 'o', but 'd' is a game zip, whose save zip is a file";
    const std::string folder_file =
        "--dos-overlay names the file 'o', but 'd' is a folder, whose DOSBox overlay is a folder";
    // Expected when the DOS side is a floppy image or some other file; the overlay's own kind does
    // not change the text in these rows.
    const std::string neither = "--dos-overlay names an overlay for 'd', which is neither a DOS folder nor a game zip";
    // A DOS side that does not exist yet is judged as a folder: a folder overlay fits it, and a
    // hard-disk image gets the same refusal as for a real folder. For a game zip, a plain file or
    // a missing one passes as the save zip.
    const struct {
        k dos, overlay;
        std::string misuse;
    } cases[] = {
        {k::folder, k::folder, ""},           {k::folder, k::nothing, ""},         {k::nothing, k::folder, ""},
        {k::folder, k::archive, folder_file}, {k::folder, k::other_file, folder_file},
        {k::folder, k::floppy, folder_file},  {k::nothing, k::hard_disk, folder_file},
        {k::archive, k::archive, ""},         {k::archive, k::nothing, ""},        {k::archive, k::other_file, ""},
        {k::archive, k::folder, zip_folder},  {k::archive, k::hard_disk, zip_hdf},
        {k::floppy, k::folder, neither},      {k::other_file, k::archive, neither},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dos_overlay_misuse(c.dos, "d", c.overlay, "o"), c.misuse)
            << "DOS side " << static_cast<int>(c.dos) << ", overlay " << static_cast<int>(c.overlay);
    }
    // The two spellings differ by a "." step and a trailing slash but name one folder, so
    // comparing the raw text would miss the match. The message shows the DOS side's spelling.
    EXPECT_EQ(dos_overlay_misuse(k::folder, "c/GAME", k::folder, "c/./GAME/"),
              "--dos-overlay names the DOS folder 'c/GAME' itself; DOSBox's overlay is another folder");
}

// std::getline drops the newline, so the limit applies to the visible text; the length is counted
// in bytes.
TEST(usage, no_line_is_wider_than_79_columns) {
    std::stringstream text(USAGE);
    for (std::string line; std::getline(text, line);) EXPECT_LE(line.size(), 79u) << line;
}

// A set number replaces the last two characters of the DOS extensions and keeps the first: "07"
// turns LST into L07 and DAT into D07. The Amiga names stay as they are.
TEST(compose_file_names, every_name_with_and_without_a_level_set_number) {
    const std::filesystem::path amiga = "some dir/amiga", dos = "d";
    const file_names plain = compose_file_names(amiga, dos, "");
    EXPECT_EQ(plain.amiga_level_prefix, amiga / "ZEZA_");
    EXPECT_EQ(plain.amiga_level_list, amiga / "ZEZA_02");
    EXPECT_EQ(plain.amiga_player_file, amiga / "ZEZA_03");
    EXPECT_EQ(plain.dos_level_list, dos / "LEVEL.LST");
    EXPECT_EQ(plain.dos_player_list, dos / "PLAYER.LST");
    EXPECT_EQ(plain.dos_hall_of_fame, dos / "HALLFAME.LST");
    EXPECT_EQ(plain.dos_level_data, dos / "LEVELS.DAT");

    const file_names numbered = compose_file_names(amiga, dos, "07");
    EXPECT_EQ(numbered.amiga_level_prefix, plain.amiga_level_prefix);
    EXPECT_EQ(numbered.amiga_level_list, plain.amiga_level_list);
    EXPECT_EQ(numbered.amiga_player_file, plain.amiga_player_file);
    EXPECT_EQ(numbered.dos_level_list, dos / "LEVEL.L07");
    EXPECT_EQ(numbered.dos_player_list, dos / "PLAYER.L07");
    EXPECT_EQ(numbered.dos_hall_of_fame, dos / "HALLFAME.L07");
    EXPECT_EQ(numbered.dos_level_data, dos / "LEVELS.D07");
}

TEST(compose_file_names, a_long_directory_is_kept_whole) {
    // 300 characters is more than the 260 of the classic Windows path limit, so a name cut to a
    // buffer of that size would fail here. The path is only composed, so no such folder has to
    // exist.
    const std::string long_dir(300, 'x');
    EXPECT_EQ(compose_file_names(long_dir, long_dir, "").dos_hall_of_fame.string(), long_dir + "/HALLFAME.LST");
}

TEST(exit_status_of, anything_thrown_is_one_line_and_status_1) {
    // An empty err marks the row that throws nothing. Its own return value, 2, must come through
    // unchanged, while the throwing rows must give 1.
    struct thrown_case {
        std::function<int()> run;
        std::string err;
    };
    // std::bad_alloc is itself a std::exception, yet it has its own message, so it has to be told
    // apart before the general case. The thrown int carries no text to quote, so its line ends
    // without a reason.
    const thrown_case cases[] = {
        {[]() -> int { throw std::bad_alloc(); }, "korvix: out of memory\n"},
        {[]() -> int { throw std::runtime_error("disk on fire"); }, "korvix: unexpected failure: disk on fire\n"},
        {[]() -> int { throw 42; }, "korvix: unexpected failure\n"},
        {[] { return 2; }, ""},
    };
    for (const thrown_case& c : cases) {
        std::ostringstream err;
        EXPECT_EQ(exit_status_of(c.run, err), c.err.empty() ? 2 : 1) << c.err;
        EXPECT_EQ(err.str(), c.err);
    }
}

#ifndef _WIN32
// What the command line's standard streams write reaches the descriptor
// whole and in order: pieces that fit the buffer, one longer than it after
// them, a lone character; and a descriptor that refuses the bytes fails
// the stream with the reason in errno.
TEST(descriptor_buffer, writes_every_piece_in_order_and_fails_with_the_descriptor) {
    // A temporary file has no name to clean up and is removed when it is closed.
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const std::string small(100, 'a'), large(10000, 'b');
    {
        // The buffer is declared before the stream that points to it, so it is destroyed after it.
        korvix::io::descriptor_buffer buffer(fileno(file));
        std::ostream out(&buffer);
        out << small << large << 'c' << small;
        // Pushes the last short piece out of the buffer, so the check below also covers that
        // write.
        out.flush();
        EXPECT_TRUE(out);
    }
    // One byte more than the 10201 written. Had the buffer written too much, the read would return
    // 10202 and fail, where an exact size would hide it.
    std::string back(small.size() * 2 + large.size() + 2, '\0');
    // pread reads from offset 0 whatever the descriptor's position, which the writes have moved to
    // the end.
    ASSERT_EQ(::pread(fileno(file), back.data(), back.size(), 0), static_cast<ssize_t>(back.size() - 1));
    back.pop_back();
    EXPECT_EQ(back, small + large + 'c' + small);
    std::fclose(file);

    // On Linux this device refuses writes with ENOSPC, as a full disk would. Systems without it
    // skip only this second half; the checks above have already run.
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    korvix::io::descriptor_buffer buffer(full);
    std::ostream out(&buffer);
    // Cleared first, so that an ENOSPC left from an earlier call cannot pass for this one.
    errno = 0;
    // The text fits the buffer, so it is the flush that meets the refusal.
    out << small << std::flush;
    EXPECT_FALSE(out);
    EXPECT_EQ(errno, ENOSPC);
    ::close(full);
}
#endif

}  // namespace
