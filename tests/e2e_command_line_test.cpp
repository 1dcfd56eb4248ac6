// The command line on the real binary: usage, help and version, and every
// slip that must be refused before a file is touched.
#include "folders.h"

using namespace korvix;
using namespace korvix::test;

namespace {

// The expected text is written out in full, so any change to the program's usage, even in its
// blanks, has to be made here too.
const std::string USAGE_TEXT =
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
const std::string HELP_TEXT = USAGE_TEXT + "The whole manual: man korvix\n";
// A bad command word gets this text with its extra first line; the other slips get the plain
// usage. Both go to standard output, while the line that names the slip goes to standard error.
const std::string UNKNOWN_TEXT = "Unknown option; usage:\n" + USAGE_TEXT;

struct usage_case {
    std::vector<std::string> args;  // {A} and {D} stand for the folders
    int status;
    std::string out, err;
};

class command_line : public e2e {
protected:
    // Replaces an argument only when it is exactly {A} or {D}. The folders differ for each test,
    // so a table can't hold their real paths. The list overload of korvix then passes the
    // arguments on as they are, without adding folders.
    run_result korvix_with(const std::vector<std::string>& args) {
        std::vector<std::string> given;
        for (const std::string& arg : args) {
            given.push_back(arg == "{A}" ? amiga.string() : arg == "{D}" ? dos.string() : arg);
        }
        return korvix(given);
    }
};

TEST_F(command_line, usage_help_and_version) {
    // Without arguments the usage comes with status 2 and an error line, but when asked for it is
    // a success. Help and version win over whatever stands before them: the folders a and d need
    // not exist.
    const usage_case cases[] = {
        {{}, 2, USAGE_TEXT, "korvix: the command word and the Amiga and the DOS folder arguments are missing\n"},
        {{"--help"}, 0, HELP_TEXT, ""},
        {{"-h"}, 0, HELP_TEXT, ""},
        {{"ad", "a", "d", "--help"}, 0, HELP_TEXT, ""},
        {{"--version"}, 0, "korvix 1.0.0\n", ""},
        {{"-b", "--version"}, 0, "korvix 1.0.0\n", ""},
    };
    for (const usage_case& c : cases) {
        // The empty case has no first argument to show, so it gets a label of its own.
        const std::string shown = c.args.empty() ? "(none)" : c.args[0];
        const run_result run = korvix(c.args);
        EXPECT_EQ(run.status, c.status) << shown;
        EXPECT_EQ(run.out, c.out) << shown;
        EXPECT_EQ(run.err, c.err) << shown;
    }
}

TEST_F(command_line, no_line_of_the_help_is_wider_than_79_columns) {
    // The list has to be spelled out: a bare string would choose the overload that takes a command
    // word and adds the two folders.
    std::stringstream text(korvix(std::vector<std::string>{"--help"}).out);
    std::size_t lines = 0;
    for (std::string line; std::getline(text, line); ++lines) EXPECT_LE(line.size(), 79u) << line;
    // Twelve lines of usage and one about the manual. The count also keeps an empty output from
    // passing, since the loop above would then check nothing.
    EXPECT_EQ(lines, 13u);
}

// Each slip is refused with status 2 and one line that says what is wrong,
// before any file of either folder is read or written.
TEST_F(command_line, slips_are_usage_errors_that_touch_nothing) {
    // What follows ad or da, after an l if there is one, is the level-set number: 'dal\x' leaves
    // '\x' and 'adl 1' leaves ' 1'. The first letters are judged before the number, so 'xd/1' is
    // an unknown word and not a bad number. Control bytes must come out escaped, as in \x1b, so
    // that the message can't steer the terminal. The option -bx is refused whole and not split
    // into -b and x.
    const usage_case cases[] = {
        {{"ad", "{A}"}, 2, USAGE_TEXT, "korvix: the DOS folder argument is missing\n"},
        {{"ad", "{A}", "-b"}, 2, USAGE_TEXT, "korvix: the DOS folder argument is missing\n"},  // -b is an option
        {{"-n", "ad"}, 2, USAGE_TEXT, "korvix: the Amiga and the DOS folder arguments are missing\n"},
        {{"xa", "{A}", "{D}"}, 2, UNKNOWN_TEXT, "korvix: unknown command word 'xa' (it must start with a or d)\n"},
        {{"", "{A}", "{D}"}, 2, UNKNOWN_TEXT, "korvix: unknown command word '' (it must start with a or d)\n"},
        {{"Ad", "{A}", "{D}"}, 2, UNKNOWN_TEXT, "korvix: unknown command word 'Ad' (it must start with a or d)\n"},
        {{"-", "{A}", "{D}"}, 2, UNKNOWN_TEXT, "korvix: unknown command word '-' (it must start with a or d)\n"},
        {{"xd/1", "{A}", "{D}"}, 2, UNKNOWN_TEXT,
         "korvix: unknown command word 'xd/1' (it must start with a or d)\n"},
        {{"\x1b[2J", "{A}", "{D}"}, 2, UNKNOWN_TEXT,
         "korvix: unknown command word '\\x1b[2J' (it must start with a or d)\n"},
        {{"ad/1", "{A}", "{D}"}, 2, USAGE_TEXT,
         "korvix: level-set number '/1' holds '/', which no DOS file name may hold\n"},
        {{"dal\\x", "{A}", "{D}"}, 2, USAGE_TEXT,
         "korvix: level-set number '\\x' holds '\\', which no DOS file name may hold\n"},
        {{"ad:x", "{A}", "{D}"}, 2, USAGE_TEXT,
         "korvix: level-set number ':x' holds ':', which no DOS file name may hold\n"},
        {{"da**", "{A}", "{D}"}, 2, USAGE_TEXT,
         "korvix: level-set number '**' holds '*', which no DOS file name may hold\n"},
        {{"adl 1", "{A}", "{D}"}, 2, USAGE_TEXT,
         "korvix: level-set number ' 1' holds a space, which no DOS file name may hold\n"},
        {{"ad1.", "{A}", "{D}"}, 2, USAGE_TEXT,
         "korvix: level-set number '1.' holds '.', which no DOS file name may hold\n"},
        {{"ad\t1", "{A}", "{D}"}, 2, USAGE_TEXT,
         "korvix: level-set number '\\x091' holds the control byte 0x09, which no DOS file name may hold\n"},
        {{"ad", "", "{D}"}, 2, USAGE_TEXT, "korvix: the Amiga folder argument is empty\n"},
        {{"da", "{A}", ""}, 2, USAGE_TEXT, "korvix: the DOS folder argument is empty\n"},
        {{"-n", "adl", "", ""}, 2, USAGE_TEXT, "korvix: the Amiga and the DOS folder arguments are empty\n"},
        {{"ad", "{A}", "{D}", "-x"}, 2, USAGE_TEXT, "korvix: unknown option '-x'\n"},
        {{"--frobnicate", "ad", "{A}", "{D}"}, 2, USAGE_TEXT, "korvix: unknown option '--frobnicate'\n"},
        {{"-bx", "ad", "{A}", "{D}"}, 2, USAGE_TEXT, "korvix: unknown option '-bx'\n"},
    };
    // Both folders hold real files, so a slip that went through would have something to convert
    // and the snapshots would show it.
    make_amiga_folder(amiga, 3);
    make_dos_folder(dos, 3);
    const snapshot amiga_before = take_snapshot(amiga), dos_before = take_snapshot(dos);
    for (const usage_case& c : cases) {
        std::string shown;
        for (const std::string& arg : c.args) shown += "'" + arg + "' ";
        const run_result run = korvix_with(c.args);
        EXPECT_EQ(run.status, c.status) << shown;
        EXPECT_EQ(run.out, c.out) << shown;
        EXPECT_EQ(run.err, c.err) << shown;
        // Compared after each case and not once at the end, so that a failure names the arguments
        // that caused it.
        EXPECT_EQ(take_snapshot(amiga), amiga_before) << shown;
        EXPECT_EQ(take_snapshot(dos), dos_before) << shown;
    }
}

TEST_F(command_line, options_count_wherever_they_stand_before_a_double_dash) {
    make_amiga_folder(amiga, 3);
    make_dos_folder(dos, 3);
    const snapshot amiga_before = take_snapshot(amiga), dos_before = take_snapshot(dos);

    // This run sets the output that the other orders must repeat. It has to succeed and to name
    // files, or equal outputs below would prove nothing.
    const run_result first = korvix_with({"-n", "adl", "{A}", "{D}"});
    ASSERT_EQ(first.status, 0);
    ASSERT_NE(first.err, "") << "a dry run names what it would write";
    // The option stands last, then in its long form between word and folders, then behind a
    // surplus argument that the program passes over.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"adl", "{A}", "{D}", "-n"},
                                                 {"adl", "--dry-run", "{A}", "{D}"},
                                                 {"adl", "{A}", "{D}", "ignored", "-n"}}) {
        const run_result run = korvix_with(args);
        const std::string shown = args[1] + " " + args.back();
        EXPECT_EQ(run.status, 0) << shown;
        EXPECT_EQ(run.out, first.out) << shown;
        EXPECT_EQ(run.err, first.err) << shown << ": the same files it would write";
    }
    // All dry runs are done by now, so one comparison covers them together.
    EXPECT_EQ(take_snapshot(amiga), amiga_before) << "a dry run wherever -n stands";
    EXPECT_EQ(take_snapshot(dos), dos_before);

    // The run that writes comes last, because the comparisons above need untouched folders.
    const run_result backup = korvix_with({"ad", "-b", "{A}", "{D}"});
    EXPECT_EQ(backup.status, 0);
    // The backup must hold the bytes from before the conversion, taken from the earlier snapshot;
    // PLAYER.LST itself has been replaced by now.
    EXPECT_EQ(read_text(dos / "PLAYER.LST~"), dos_before.at("PLAYER.LST"));
    EXPECT_EQ(read_text(dos / "HALLFAME.LST~"), dos_before.at("HALLFAME.LST"));
}

TEST_F(command_line, help_and_version_that_cannot_be_printed_fail) {
    KORVIX_SKIP_ON_WINDOWS("wine has no /dev/full, and its pipes are not the ones under test");
    using dead = run_limits::dead_end;
    // One way for standard output to fail and the error line it must lead to. The limits describe
    // only where the output goes, so standard error still reaches its file and can be read.
    struct dead_output_case {
        const char* arg;
        run_limits output;
        std::string err;
    };
    // Each kind of dead end gives its own system error: a full device, a pipe nobody reads and a
    // descriptor that is not open. For the pipe the program must outlive SIGPIPE, which would
    // otherwise end it with status 128 + 13 and no message.
    const dead_output_case cases[] = {
        {"--help", {.standard_output = "/dev/full"}, "korvix: cannot print the usage: No space left on device\n"},
        {"--version", {.standard_output = "/dev/full"}, "korvix: cannot print the version: No space left on device\n"},
        {"--help", {.dead_output = dead::pipe_without_reader}, "korvix: cannot print the usage: Broken pipe\n"},
        {"--version", {.dead_output = dead::pipe_without_reader}, "korvix: cannot print the version: Broken pipe\n"},
        {"-h", {.dead_output = dead::closed}, "korvix: cannot print the usage: Bad file descriptor\n"},
        {"--version", {.dead_output = dead::closed}, "korvix: cannot print the version: Bad file descriptor\n"},
    };
    for (const dead_output_case& c : cases) {
        SCOPED_TRACE(c.err);
        const run_result run = korvix(std::vector<std::string>{c.arg}, c.output);
        // Status 1 and not 2, since the arguments were right and only the printing failed.
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
    }
}

// With standard output closed, the first file korvix opens would take its
// descriptor: the report must not end up in a file of the save.
TEST_F(command_line, a_closed_output_never_receives_a_file) {
    KORVIX_SKIP_ON_WINDOWS("descriptors are a POSIX matter");
    // A real save is needed here, because only a run that opens and writes files could hand the
    // free descriptor 1 to one of them.
    fs::copy_file(EXAMPLE, amiga / "ZEZA_03");

    // Given a single word, korvix adds this test's two folders itself.
    const run_result run = korvix("ad", {.dead_output = run_limits::dead_end::closed});

    EXPECT_EQ(run.status, 1);
    // Only the start and the end of the message are fixed here; what stands between them is left
    // open.
    EXPECT_EQ(run.err.rfind("korvix: cannot print the report", 0), 0u) << run.err;
    EXPECT_TRUE(run.err.ends_with(": Bad file descriptor\n")) << run.err;
    // The source must still equal the example byte for byte, so no report text was written into
    // it.
    EXPECT_EQ(read_bytes(amiga / "ZEZA_03"), read_bytes(EXAMPLE));
    // The conversion is complete although its report failed. Both files have their exact sizes,
    // and report text added to either would make it longer.
    EXPECT_EQ(read_bytes(dos / "PLAYER.LST").size(), 2560u);
    EXPECT_EQ(read_bytes(dos / "HALLFAME.LST").size(), 36u);
}

}  // namespace
