#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "io/binary_file.h"
#include "io/result.h"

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

struct run_settings {
    bool backup = false;   // keep each replaced file as NAME~
    bool dry_run = false;  // check and report everything, write nothing
};

struct job_context {
    std::ostream& out;
    std::ostream& err;
    run_settings settings;
};

// Each job reads all its inputs before it writes anything, and is true when
// it succeeded; a failure has been printed.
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

// The plans behind the jobs, without writing or printing.
result<job_plan> plan_amiga_to_dos(const path& amiga_player_file, const path& dos_player_list,
                                   const path& dos_hall_of_fame);
result<job_plan> plan_dos_to_amiga(const path& amiga_player_file, const path& dos_player_list,
                                   const path& dos_hall_of_fame);
result<job_plan> plan_levels_amiga_to_dos(const path& amiga_level_list, const path& amiga_level_prefix,
                                          const path& dos_level_list, const path& dos_level_data,
                                          std::size_t list_offset);
result<job_plan> plan_levels_dos_to_amiga(const path& amiga_level_list, const path& amiga_level_prefix,
                                          const path& dos_level_list, const path& dos_level_data,
                                          std::size_t list_offset);

// Writes the plan's files in order and prints its report; stops at the first
// failure, which is printed with the files already written. A dry run names
// each file it would write on stderr instead.
bool carry_out(const job_context& io, const result<job_plan>& plan);

}  // namespace korvix::cli
