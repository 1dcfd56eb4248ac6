#pragma once

// What the benchmarks share: running a program as korvix is run, so that
// both sides of a comparison pay for a process, and the median of the runs.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace korvix::bench {

// Runs the program with its standard output thrown away; a failed run ends
// the benchmark, named by `benchmark`.
inline void run_and_wait(const std::vector<std::string>& command, const char* benchmark) {
    std::fflush(stdout);  // or the child prints it again
    const pid_t child = fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<char*> argv;
        for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string shown;
        for (const std::string& arg : command) shown += (shown.empty() ? "" : " ") + arg;
        std::fprintf(stderr, "%s: '%s' failed\n", benchmark, shown.c_str());
        std::exit(1);
    }
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace korvix::bench
