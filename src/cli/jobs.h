#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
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

// One job of a run: the file whose place its outputs go to, and how it
// reads and checks its inputs into a plan.
struct job {
    path destination;
    std::function<result<job_plan>()> plan;
};

// Carries out a run's jobs in one flush round: each locks the place it
// writes (a dry run only looks whether another run holds it) and makes its
// plan, reading and checking every input; then the jobs that got so far are
// committed together, a place at a time, each wholly or not at all, and each
// report is printed in order once its job is durable. A dry run names each
// file it would write on stderr instead. True when every job succeeded; a
// failure has been printed, except an interruption, which the caller tells
// (io::interruption() is then set).
bool carry_out(const job_context& io, std::span<const job> jobs);

// The longest level-list file korvix reads: the game's is about 210 KB and a
// whole Amiga floppy under 2 MB, so anything longer is some other file.
constexpr std::size_t LEVEL_LIST_FILE_MAX_SIZE = 16u << 20;

}  // namespace korvix::cli
