#include <iostream>
#include <string>
#include <vector>

#include "cli/dispatch.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

// Windows hands the arguments over wide, so any folder name arrives whole;
// they are turned into UTF-8 once, here. Output stays binary: the report's
// lines end in a line feed on every system.
int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
        if (size > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), size, nullptr, nullptr);
        args.push_back(arg);
    }
    std::ios::sync_with_stdio(false);
    return korvix::cli::run_command_line(args, std::cout, std::cerr);
}
#else
int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    const std::vector<std::string> args(argv + 1, argv + argc);
    return korvix::cli::run_command_line(args, std::cout, std::cerr);
}
#endif
