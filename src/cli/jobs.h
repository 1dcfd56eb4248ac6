#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "io/binary_file.h"
#include "io/result.h"
#include "places/workspace.h"

namespace korvix::cli {

using std::filesystem::path;

struct output_file {
    path target;
    io::bytes data;
};

// What a job will do once every input is read and checked: the files to
// write, in order, and the report to print after them.
struct job_plan {
    std::vector<output_file> outputs;
    std::optional<std::string> report;
};

struct job_context {
    std::ostream& out;
    std::ostream& err;
    io::commit_settings settings;
    io::workspace& places;
};

// Each job locks the folder it writes, reads and checks all its inputs, and
// then commits all its outputs at once or none of them. True when it
// succeeded; a failure has been printed, except an interruption, which the
// caller tells (io::interruption() is then set).
bool convert_amiga_to_dos(const job_context& io, const path& amiga_player_file,
                          const path& dos_player_list, const path& dos_hall_of_fame);
bool convert_dos_to_amiga(const job_context& io, const path& amiga_player_file,
                          const path& dos_player_list, const path& dos_hall_of_fame);
bool copy_levels_amiga_to_dos(const job_context& io, const path& amiga_level_list,
                              const path& amiga_level_prefix, const path& dos_level_list,
                              const path& dos_level_data, std::size_t list_offset);
bool copy_levels_dos_to_amiga(const job_context& io, const path& amiga_level_list,
                              const path& amiga_level_prefix, const path& dos_level_list,
                              const path& dos_level_data, std::size_t list_offset);

// The plans behind the jobs, reading through the run's places, without
// writing or printing.
result<job_plan> plan_amiga_to_dos(io::workspace& places, const path& amiga_player_file,
                                   const path& dos_player_list, const path& dos_hall_of_fame);
result<job_plan> plan_dos_to_amiga(io::workspace& places, const path& amiga_player_file,
                                   const path& dos_player_list, const path& dos_hall_of_fame);
result<job_plan> plan_levels_amiga_to_dos(io::workspace& places, const path& amiga_level_list,
                                          const path& amiga_level_prefix, const path& dos_level_list,
                                          const path& dos_level_data, std::size_t list_offset);
result<job_plan> plan_levels_dos_to_amiga(io::workspace& places, const path& amiga_level_list,
                                          const path& amiga_level_prefix, const path& dos_level_list,
                                          const path& dos_level_data, std::size_t list_offset);

// Prints text and flushes it: 0 when it was written, else the reason's error
// number, with the stream cleared for the next text.
int print_text(std::ostream& out, const std::string& text);

// Locks the place of `destination` (unless in a dry run), makes the plan,
// commits its outputs to that place at once and prints its report. A dry run
// names each file it would write on stderr instead.
bool carry_out(const job_context& io, const path& destination, const std::function<result<job_plan>()>& plan);

// The longest level-list file korvix reads: the game's is about 210 KB and a
// whole Amiga floppy under 2 MB, so anything longer is some other file.
constexpr std::size_t LEVEL_LIST_FILE_MAX_SIZE = 16u << 20;

}  // namespace korvix::cli
