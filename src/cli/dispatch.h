#pragma once

#include <ostream>
#include <span>
#include <string>

namespace korvix::cli {

constexpr int EXIT_OK = 0;
constexpr int EXIT_JOB_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Runs the tool on the arguments that follow the program name and returns
// the exit status.
int run_command_line(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace korvix::cli
