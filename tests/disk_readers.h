#pragma once

// Reads an image back with the independent readers Debian ships (unadf from
// ADFlib, lsar and unar from libxad), so that korvix's own reader is never
// the only judge of what korvix wrote. A missing reader skips the test.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "same_bytes.h"

namespace korvix::test {

struct reader_run {
    int status = -1;
    std::string out, err;
};

inline std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a reader under timeout: a reader that loops on an image must fail the
// test, not hang it.
inline reader_run run_reader(const std::vector<std::string>& args, const std::filesystem::path& scratch) {
    std::vector<std::string> full{"timeout", "60"};
    full.insert(full.end(), args.begin(), args.end());
    const auto out = scratch / "reader.out", err = scratch / "reader.err";
    const pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(out.c_str(), "wb", stdout) || !freopen(err.c_str(), "wb", stderr)) _exit(127);
        std::vector<char*> argv;
        for (const std::string& a : full) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

// Where execvp would find the program: a name with a slash as it is, any
// other in the folders of PATH (an empty entry is the current folder), or in
// the system's default folders when PATH is not set; empty when nowhere.
inline std::string program_path(const std::string& name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = getenv("PATH");
    const std::string folders = path ? path : "/bin:/usr/bin";
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = folders.substr(start, end - start);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        struct stat status {};
        if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == folders.size()) return "";
        start = end + 1;
    }
}

inline bool have_program(const std::string& name) { return !program_path(name).empty(); }

// The readers a test needs, when one of them is missing: the test checks
// what it can without them and is then skipped with this reason.
inline std::string missing_readers(std::initializer_list<const char*> names) {
    std::string missing;
    for (const char* name : names)
        if (!have_program(name)) missing += (missing.empty() ? "" : ", ") + std::string(name);
    return missing.empty() ? missing : "not found on PATH: " + missing;
}

// unadf prints its banner (and "sending files to pipe.") on stderr: anything
// more is a warning.
inline std::string unadf_warnings(const std::string& err) {
    std::istringstream lines(err);
    std::string line, rest;
    while (std::getline(lines, line))
        if (!line.empty() && line.rfind("unADF v", 0) != 0 && line != "sending files to pipe.") rest += line + "\n";
    return rest;
}

using image_files = std::map<std::string, std::vector<std::uint8_t>>;  // "Saves/ZEZA_03" -> bytes

// Both readers list the image without a warning and give back every file
// named, byte for byte. lsar and unar open floppy-sized images only; a
// reader that is not installed is left out, and the test is then skipped.
inline void expect_readers_accept(const std::vector<std::uint8_t>& image, const image_files& files) {
    const auto scratch = std::filesystem::temp_directory_path() /
                         ("korvix-readers-" + std::to_string(getpid()) + "-" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    const auto adf = scratch / "image.adf";
    std::ofstream(adf, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (have_program("unadf")) {
        const reader_run listed = run_reader({"unadf", "-l", "-r", adf.string()}, scratch);
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(unadf_warnings(listed.err), "");
        for (const auto& [path, bytes] : files) {
            EXPECT_NE(listed.out.find(path), std::string::npos) << path << " not listed:\n" << listed.out;
            const reader_run got = run_reader({"unadf", "-p", adf.string(), path}, scratch);
            EXPECT_EQ(got.status, 0) << path;
            EXPECT_EQ(unadf_warnings(got.err), "") << path;
            EXPECT_PRED_FORMAT2(same_bytes, got.out, bytes) << path << " as unadf reads it";
        }
    }
    const bool floppy = image.size() == 901120 || image.size() == 1802240;
    if (floppy && have_program("lsar") && have_program("unar")) {
        // lsar's closing line reads like a test summary: it stays in here.
        const reader_run tested = run_reader({"lsar", "-t", adf.string()}, scratch);
        EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
        EXPECT_NE(tested.out.find(" passed, 0 failed."), std::string::npos) << tested.out;
        const auto into = scratch / "unar";
        const reader_run unpacked = run_reader({"unar", "-q", "-D", "-o", into.string(), adf.string()}, scratch);
        EXPECT_EQ(unpacked.status, 0) << unpacked.err;
        for (const auto& [path, bytes] : files) {
            EXPECT_PRED_FORMAT2(same_bytes, slurp(into / path), bytes) << path << " as unar unpacks it";
        }
    }
    std::filesystem::remove_all(scratch);
    const std::string missing = missing_readers(floppy ? std::initializer_list<const char*>{"unadf", "lsar", "unar"}
                                                       : std::initializer_list<const char*>{"unadf"});
    if (!missing.empty()) GTEST_SKIP() << "the image is not read back by an independent reader: " << missing;
}

}  // namespace korvix::test
