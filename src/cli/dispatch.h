#pragma once

#include <new>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>

namespace korvix::cli {

constexpr int EXIT_OK = 0;
constexpr int EXIT_JOB_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// Runs the tool on the arguments that follow the program name and returns
// the exit status.
int run_command_line(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// Runs the whole tool and turns anything thrown into one line and exit
// status 1, so that not even an allocation failure ends a run without a
// word. The messages are literals: nothing here needs memory.
template <typename Run>
int exit_status_of(Run&& run, std::ostream& err) noexcept {
    try {
        return run();
    } catch (const std::bad_alloc&) {
        err << "korvix: out of memory\n";
    } catch (const std::exception& failure) {
        err << "korvix: unexpected failure: " << failure.what() << '\n';
    } catch (...) {
        err << "korvix: unexpected failure\n";
    }
    err.flush();
    return EXIT_JOB_FAILED;
}

}  // namespace korvix::cli
