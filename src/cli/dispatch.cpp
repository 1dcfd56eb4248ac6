#include "cli/dispatch.h"

#include "cli/jobs.h"
#include "cli/options.h"
#include "io/interruption.h"
#include "io/workspace.h"
#include "levels/level_set.h"

namespace korvix::cli {

int run_command_line(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    const command cmd = parse_command_line(args);
    switch (cmd.what) {
    case command::kind::help:
        out << USAGE << "The whole manual: man korvix\n";
        return EXIT_OK;
    case command::kind::version:
        out << "korvix " KORVIX_VERSION "\n";
        return EXIT_OK;
    case command::kind::too_few_arguments:
        out << USAGE;
        return EXIT_USAGE;
    case command::kind::unknown_option:
        out << "Unknown option; usage:\n" << USAGE;
        return EXIT_USAGE;
    case command::kind::bad_set_number:
        err << "korvix: level-set number '" << cmd.set_number << "' holds a path separator\n";
        out << USAGE;
        return EXIT_USAGE;
    case command::kind::bad_flag:
        err << "korvix: unknown option '" << cmd.bad_flag << "'\n";
        out << USAGE;
        return EXIT_USAGE;
    case command::kind::run:
        break;
    }

    io::catch_interruptions();
    io::workspace places;
    const job_context io{out, err, {.backup = cmd.backup, .dry_run = cmd.dry_run}, places};
    // A signal stops the run between jobs, or in a job before it changes
    // anything; its status is the one a shell gives a process it killed.
    const auto interrupted = [&] {
        err << (places.committed_anything()
                    ? "korvix: interrupted; the files written before are whole, nothing else was changed\n"
                    : "korvix: interrupted, nothing was changed\n");
        return 128 + io::interruption();
    };
    const file_names& n = cmd.names;
    bool ok;
    if (cmd.way == direction::amiga_to_dos) {
        ok = convert_amiga_to_dos(io, n.amiga_player_file, n.dos_player_list, n.dos_hall_of_fame);
    } else {
        ok = convert_dos_to_amiga(io, n.amiga_player_file, n.dos_player_list, n.dos_hall_of_fame);
    }
    if (io::interruption()) return interrupted();
    // The level set is carried over whatever became of the players.
    if (cmd.levels) {
        const bool levels_ok =
            cmd.way == direction::amiga_to_dos
                ? copy_levels_amiga_to_dos(io, n.amiga_level_list, n.amiga_level_prefix,
                                           n.dos_level_list, n.dos_level_data, LEVEL_LIST_OFFSET)
                : copy_levels_dos_to_amiga(io, n.amiga_level_list, n.amiga_level_prefix,
                                           n.dos_level_list, n.dos_level_data, LEVEL_LIST_OFFSET);
        ok = levels_ok && ok;
        if (io::interruption()) return interrupted();
    }
    return ok ? EXIT_OK : EXIT_JOB_FAILED;
}

}  // namespace korvix::cli
