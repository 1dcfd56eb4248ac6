#pragma once

// Reads an image back with the independent readers Debian ships (unadf from
// ADFlib, lsar and unar from libxad), so that korvix's own reader is never
// the only judge of what korvix wrote. A missing reader skips the test.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

inline bool have_program(const char* name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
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
// named, byte for byte. lsar and unar open floppy-sized images only.
inline void expect_readers_accept(const std::vector<std::uint8_t>& image, const image_files& files) {
    const auto scratch = std::filesystem::temp_directory_path() /
                         ("korvix-readers-" + std::to_string(getpid()) + "-" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    const auto adf = scratch / "image.adf";
    std::ofstream(adf, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    bool skipped = false;
    if (have_program("unadf")) {
        const reader_run listed = run_reader({"unadf", "-l", "-r", adf.string()}, scratch);
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(unadf_warnings(listed.err), "");
        for (const auto& [path, bytes] : files) {
            EXPECT_NE(listed.out.find(path), std::string::npos) << path << " not listed:\n" << listed.out;
            const reader_run got = run_reader({"unadf", "-p", adf.string(), path}, scratch);
            EXPECT_EQ(got.status, 0) << path;
            EXPECT_EQ(unadf_warnings(got.err), "") << path;
            EXPECT_TRUE(got.out == std::string(bytes.begin(), bytes.end())) << path << " differs in unadf";
        }
    } else {
        skipped = true;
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
            const std::string got = slurp(into / path);
            EXPECT_TRUE(got == std::string(bytes.begin(), bytes.end())) << path << " differs in unar";
        }
    } else if (floppy) {
        skipped = true;
    }
    std::filesystem::remove_all(scratch);
    if (skipped) GTEST_SKIP() << "an independent reader (unadf, lsar, unar) is not installed";
}

}  // namespace korvix::test
