#include "cli/dispatch.h"

#include <cstdio>
#include <system_error>

#include "cli/jobs.h"
#include "cli/options.h"
#include "io/interruption.h"
#include "io/shown_text.h"
#include "places/workspace.h"
#include "levels/level_set.h"

namespace korvix::cli {

namespace {

// --help and --version have nothing to do but print, so text that can't be
// written fails the run.
int print_only(std::ostream& out, std::ostream& err, const std::string& text, const char* what) {
    const int error_number = print_text(out, text);
    if (error_number == 0) return EXIT_OK;
    err << "korvix: cannot print the " << what << ": " << std::generic_category().message(error_number) << '\n';
    return EXIT_JOB_FAILED;
}

// A character of the level-set number as a message shows it.
std::string shown_character(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ' ') return "a space";
    if (byte < 0x20 || byte == 0x7F) {
        char text[32];
        std::snprintf(text, sizeof text, "the control byte 0x%02x", byte);
        return text;
    }
    return std::string("'") + c + "'";
}

const char* empty_folders(const command& cmd) {
    if (cmd.empty_amiga_folder && cmd.empty_dos_folder) return "the Amiga and the DOS folder arguments are empty";
    return cmd.empty_amiga_folder ? "the Amiga folder argument is empty" : "the DOS folder argument is empty";
}

const char* missing_arguments(const command& cmd) {
    if (cmd.operands == 0) return "the command word and the Amiga and the DOS folder arguments are missing";
    return cmd.operands == 1 ? "the Amiga and the DOS folder arguments are missing"
                             : "the DOS folder argument is missing";
}

}  // namespace

int run_command_line(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    const command cmd = parse_command_line(args);
    switch (cmd.what) {
    case command::kind::help:
        return print_only(out, err, std::string(USAGE) + "The whole manual: man korvix\n", "usage");
    case command::kind::version:
        return print_only(out, err, "korvix " KORVIX_VERSION "\n", "version");
    case command::kind::too_few_arguments:
        err << "korvix: " << missing_arguments(cmd) << "\n";
        out << USAGE;
        return EXIT_USAGE;
    case command::kind::unknown_option:
        err << "korvix: unknown command word '" << io::escaped(cmd.word) << "' (it must start with a or d)\n";
        out << "Unknown option; usage:\n" << USAGE;
        return EXIT_USAGE;
    case command::kind::bad_set_number:
        err << "korvix: level-set number '" << io::escaped(cmd.set_number) << "' holds "
            << shown_character(cmd.bad_character) << ", which no DOS file name may hold\n";
        out << USAGE;
        return EXIT_USAGE;
    case command::kind::bad_flag:
        err << "korvix: unknown option '" << io::escaped(cmd.bad_flag) << "'\n";
        out << USAGE;
        return EXIT_USAGE;
    case command::kind::empty_folder:
        err << "korvix: " << empty_folders(cmd) << "\n";
        out << USAGE;
        return EXIT_USAGE;
    case command::kind::bad_overlay_option:
        err << "korvix: " << cmd.overlay_problem << "\n";
        out << USAGE;
        return EXIT_USAGE;
    case command::kind::run:
        break;
    }

    // What each side's overlay option names must fit that side.
    std::string misuse;
    if (cmd.overlays.how == io::overlay_choice::mode::named) {
        const std::filesystem::path& amiga = cmd.overlays.laid_over;
        misuse = overlay_misuse(io::kind_of_path(amiga), amiga, io::kind_of_path(cmd.overlays.named),
                                cmd.overlays.named);
    }
    if (misuse.empty() && !cmd.overlays.dos_named.empty()) {
        const std::filesystem::path dos = cmd.names.dos_player_list.parent_path();
        misuse = dos_overlay_misuse(io::kind_of_path(dos), dos, io::kind_of_path(cmd.overlays.dos_named),
                                    cmd.overlays.dos_named);
    }
    if (!misuse.empty()) {
        err << "korvix: " << misuse << "\n";
        out << USAGE;
        return EXIT_USAGE;
    }

    io::catch_interruptions();
    io::workspace places(cmd.dry_run, cmd.overlays);
    places.set_dos_folder(cmd.names.dos_player_list.parent_path());
    const job_context io{out, err, {.backup = cmd.backup, .dry_run = cmd.dry_run}, places};
    // Each place makes its jobs durable in their commit, and finish has
    // only what other places leave for the end of the run.
    const auto finished = [&] {
        const std::vector<failure> failures = places.finish();
        for (const failure& why : failures) err << "korvix: " + why.message + '\n';
        return failures.empty();
    };
    // A signal stops the run in a job before it changes anything, or after
    // the commit it came during; its status is the one a shell gives a
    // process it killed.
    const auto interrupted = [&] {
        finished();
        err << (places.committed_anything()
                    ? "korvix: interrupted; the files written before are whole, nothing else was changed\n"
                    : "korvix: interrupted, nothing was changed\n");
        return 128 + io::interruption();
    };
    const file_names& n = cmd.names;
    std::vector<job> jobs;
    if (cmd.way == direction::amiga_to_dos) {
        jobs.push_back({n.dos_player_list, [&] {
                            return plan_amiga_to_dos(places, n.amiga_player_file, n.dos_player_list, n.dos_hall_of_fame);
                        }});
    } else {
        jobs.push_back({n.amiga_player_file, [&] {
                            return plan_dos_to_amiga(places, n.amiga_player_file, n.dos_player_list, n.dos_hall_of_fame);
                        }});
    }
    // The level set is carried over whatever becomes of the players.
    if (cmd.levels && cmd.way == direction::amiga_to_dos) {
        jobs.push_back({n.dos_level_list, [&] {
                            return plan_levels_amiga_to_dos(places, n.amiga_level_list, n.amiga_level_prefix,
                                                            n.dos_level_list, n.dos_level_data, LEVEL_LIST_OFFSET);
                        }});
    } else if (cmd.levels) {
        jobs.push_back({n.amiga_level_list, [&] {
                            return plan_levels_dos_to_amiga(places, n.amiga_level_list, n.amiga_level_prefix,
                                                            n.dos_level_list, n.dos_level_data, LEVEL_LIST_OFFSET);
                        }});
    }
    bool ok = carry_out(io, jobs);
    if (io::interruption()) return interrupted();
    ok = finished() && ok;
    return ok ? EXIT_OK : EXIT_JOB_FAILED;
}

}  // namespace korvix::cli
