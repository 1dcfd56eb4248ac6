#pragma once

// Runs the built korvix on fresh temporary directories and looks at every
// file it leaves there.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "same_bytes.h"

namespace korvix::test {

namespace fs = std::filesystem;
using file_bytes = std::vector<std::uint8_t>;

struct run_result {
    int status = -1;
    std::string out, err;
};

inline std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline file_bytes read_bytes(const fs::path& file) {
    const std::string text = read_text(file);
    return file_bytes(text.begin(), text.end());
}

inline void write_bytes(const fs::path& file, const file_bytes& data) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The file written anew, its 4 KiB stretches of zeros left as holes (a
// sparse image, as mkfs.fat -C or truncate leave one). False where a write
// failed.
inline bool write_sparse(const fs::path& file, const file_bytes& data) {
    fs::remove(file);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return false;
    constexpr std::size_t CHUNK = 4096;
    bool written = true;
    for (std::size_t at = 0; written && at < data.size(); at += CHUNK) {
        const std::size_t count = std::min(CHUNK, data.size() - at);
        const auto begin = data.begin() + static_cast<std::ptrdiff_t>(at);
        if (std::all_of(begin, begin + static_cast<std::ptrdiff_t>(count), [](std::uint8_t b) { return b == 0; })) continue;
        written = ::pwrite(fd, &*begin, count, static_cast<off_t>(at)) == static_cast<ssize_t>(count);
    }
    written = written && ::ftruncate(fd, static_cast<off_t>(data.size())) == 0;
    ::close(fd);
    return written;
}

template <typename Block>
void write_block(const fs::path& file, const Block& block) {
    write_bytes(file, file_bytes(block.begin(), block.end()));
}

// Bytes that differ from place to place, so a shifted copy shows.
inline file_bytes patterned(std::size_t size, unsigned seed) {
    file_bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + i / 251) & 0xFF);
    return data;
}

// Every entry of a directory with its bytes. Anything that can't be read
// quickly shows by what it is: "<dir>", "<link to ...>", "<special>", or
// "<N bytes>" for a file too large to hold.
using snapshot = std::map<std::string, std::string>;
inline snapshot take_snapshot(const fs::path& dir) {
    snapshot entries;
    if (!fs::exists(dir)) return entries;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const fs::file_status status = entry.symlink_status();
        std::string& seen = entries[entry.path().filename().string()];
        if (fs::is_directory(status)) seen = "<dir>";
        else if (fs::is_symlink(status)) seen = "<link to " + fs::read_symlink(entry.path()).string() + ">";
        else if (!fs::is_regular_file(status)) seen = "<special>";
        else if (entry.file_size() > (64u << 20)) seen = "<" + std::to_string(entry.file_size()) + " bytes>";
        else seen = read_text(entry.path());
    }
    return entries;
}

inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& [name, content] : take_snapshot(dir)) names.push_back(name);
    return names;
}

// A run that must fail: what to set up, and the one stderr line expected,
// with {A} and {D} standing for the Amiga and the DOS folder.
struct failure_case {
    const char* shows;
    const char* word;
    std::function<void(const fs::path& amiga, const fs::path& dos)> arrange;
    std::string err;
};

// The binary under test: the one built beside the tests, or another one
// named in KORVIX_TEST_BINARY, run through KORVIX_TEST_WRAPPER when that is
// set (a Windows build under wine).
inline std::string binary_under_test() {
    const char* other = getenv("KORVIX_TEST_BINARY");
    return other && *other ? other : KORVIX_BINARY;
}

inline bool testing_windows_build() {
    const std::string binary = binary_under_test();
    return binary.size() > 4 && binary.substr(binary.size() - 4) == ".exe";
}

// What the Windows build can't be tested for under wine: wine makes every
// name case-insensitive, keeps no POSIX permission bits, and writes through
// its own server, out of reach of the preloaded full disk.
#define KORVIX_SKIP_ON_WINDOWS(why)                          \
    do {                                                     \
        if (testing_windows_build()) GTEST_SKIP() << (why);  \
    } while (0)

// The separator korvix puts between a folder and a file name.
inline std::string separator() { return testing_windows_build() ? "\\" : "/"; }

// A file of a folder as korvix names it in a message.
inline std::string shown(const fs::path& dir, const std::string& name) { return dir.string() + separator() + name; }

// {A}/ and {D}/ stand for a file's folder, {A} and {D} for the folder itself.
inline std::string with_dirs(std::string text, const fs::path& amiga, const fs::path& dos) {
    for (auto [mark, replacement] : {std::pair{"{A}/", amiga.string() + separator()},
                                     std::pair{"{D}/", dos.string() + separator()},
                                     std::pair{"{A}", amiga.string()}, std::pair{"{D}", dos.string()}}) {
        const std::string from = mark;
        for (std::size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), replacement);
    }
    return text;
}

struct run_limits {
    std::optional<rlim_t> file_size = {};    // the largest file the run may write
    std::optional<long long> disk_space = {};  // bytes left on the disk for the whole run
    const char* standard_output = nullptr;   // where standard output goes instead of a file
    // Standard output on a pipe whose reader has gone, or closed altogether.
    enum class dead_end { none, pipe_without_reader, closed };
    dead_end dead_output = dead_end::none;
    // Other settings of the preloaded shim (see full_disk.cpp): name, value.
    std::vector<std::pair<std::string, std::string>> shim = {};
    unsigned seconds = 0;                    // killed with SIGALRM after this long
    std::optional<rlim_t> memory = {};       // address space, where the sanitizers allow a limit
};

// Starts a program with the arguments, standard output and error going to
// files of the scratch folder; finish_program waits for it.
inline pid_t start_program(const std::vector<std::string>& command, const fs::path& scratch,
                           const run_limits& limits = {}) {
    const fs::path out_file = scratch / "stdout", err_file = scratch / "stderr";
    pid_t child = fork();
    if (child == 0) {
        const char* out_path = limits.standard_output ? limits.standard_output : out_file.c_str();
        int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        if (limits.dead_output == run_limits::dead_end::closed) close(1);
        int ends[2];
        if (limits.dead_output == run_limits::dead_end::pipe_without_reader && pipe(ends) == 0) {
            close(ends[0]);
            dup2(ends[1], 1);
        }
        // SIGXFSZ keeps its default: korvix itself must ignore it.
        if (limits.file_size) {
            rlimit limit{*limits.file_size, *limits.file_size};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
#ifndef __SANITIZE_ADDRESS__  // the sanitizers reserve more address space than any limit
        if (limits.memory) {
            rlimit limit{*limits.memory, *limits.memory};
            setrlimit(RLIMIT_AS, &limit);
        }
#endif
        if (limits.seconds) alarm(limits.seconds);
        if (limits.disk_space || !limits.shim.empty()) {
            setenv("LD_PRELOAD", KORVIX_FULL_DISK, 1);
            if (limits.disk_space) setenv("KORVIX_TEST_DISK_SPACE", std::to_string(*limits.disk_space).c_str(), 1);
            for (const auto& [name, value] : limits.shim) setenv(name.c_str(), value.c_str(), 1);
            // The sanitizer runtime would otherwise insist on coming first.
            const char* asan = getenv("ASAN_OPTIONS");
            setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
        }
        std::vector<char*> argv;
        for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

// The status as a shell shows it: 128 + the signal for a killed process.
inline run_result finish_program(pid_t child, const fs::path& scratch) {
    int status = 0;
    waitpid(child, &status, 0);
    run_result result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_text(scratch / "stdout");
    result.err = read_text(scratch / "stderr");
    return result;
}

inline run_result run_program(const std::vector<std::string>& command, const fs::path& scratch,
                              const run_limits& limits = {}) {
    return finish_program(start_program(command, scratch, limits), scratch);
}

inline std::vector<std::string> korvix_command(const std::vector<std::string>& args) {
    std::vector<std::string> command;
    const char* wrapper = getenv("KORVIX_TEST_WRAPPER");
    if (wrapper && *wrapper) command.push_back(wrapper);
    command.push_back(binary_under_test());
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

inline run_result run_korvix(const std::vector<std::string>& args, const fs::path& scratch,
                             const run_limits& limits = {}) {
    return run_program(korvix_command(args), scratch, limits);
}

// Runs `run` cut off by SIGKILL on entry to the n-th call of a kind that
// changes a file or makes it durable (see full_disk.cpp), for n = 1, 2, ...
// until a run gets through, each kind in turn; the state between two calls
// is the state at the next one's entry. `after` looks at what each cut-off
// run left. The number of runs cut off.
inline int kill_at_every_change(const std::function<run_result(const run_limits&)>& run,
                                const std::function<void()>& after) {
    int kills = 0;
    for (const char* call : {"write", "pwrite", "fsync", "remove", "rename"}) {
        for (int n = 1; n < 100; ++n) {
            SCOPED_TRACE(std::string(call) + " #" + std::to_string(n));
            const run_result killed =
                run({.shim = {{"KORVIX_TEST_SIGNAL", std::string(call) + ":" + std::to_string(n) + ":" +
                                                         std::to_string(SIGKILL)}}});
            if (killed.status != 128 + SIGKILL) {
                EXPECT_EQ(killed.status, 0) << killed.err;
                break;
            }
            ++kills;
            after();
        }
    }
    return kills;
}

// A fresh root with an Amiga and a DOS directory, and a scratch directory
// for the captured output, all removed afterwards.
class e2e : public testing::Test {
protected:
    void SetUp() override {
        std::string name = root_pattern();
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        root = name;
        amiga = root / "amiga";
        dos = root / "dos";
        scratch = root / "scratch";
        fs::create_directory(amiga);
        fs::create_directory(dos);
        fs::create_directory(scratch);
        give_a_home_of_its_own();
    }
    void TearDown() override {
        for (const auto& [variable, value] : kept_environment_) {
            if (value) setenv(variable.c_str(), value->c_str(), 1);
            else unsetenv(variable.c_str());
        }
        kept_environment_.clear();
        fs::remove_all(root);
    }

    // Where the fresh root is made, as a mkdtemp pattern.
    virtual std::string root_pattern() const { return "/tmp/korvix-e2e-XXXXXX"; }
    // In memory where there is a folder for it, for tests that run korvix
    // some hundred times: each run flushes what it writes, which a loaded
    // disk makes slow, and a kill is no power cut.
    std::string memory_root_pattern() const {
        return fs::is_directory("/dev/shm") && access("/dev/shm", W_OK) == 0 ? "/dev/shm/korvix-e2e-XXXXXX"
                                                                              : e2e::root_pattern();
    }

    // Empty Amiga and DOS folders again, for the next case of a table.
    void fresh_folders() {
        for (const fs::path& dir : {amiga, dos}) {
            fs::remove_all(dir);
            fs::create_directory(dir);
        }
    }

    // korvix looks for the emulators' save folders and overlays under the
    // user's home and in the folders these variables name: a save folder
    // left on the machine (the user's, or another test run's) would change
    // what a run reads. Each test has an empty home of its own and none of
    // them. (Wine finds its prefix through HOME, so the Windows build keeps
    // it, and looks in the prefix's user folders.)
    void give_a_home_of_its_own() {
        for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "FS_UAE_BASE_DIR", "AMIBERRY_HOME_DIR",
                                     "WHDBOOT_SAVE_DATA"}) {
            if (testing_windows_build() && std::string_view(variable) == "HOME") continue;
            const char* value = getenv(variable);
            kept_environment_.emplace_back(variable, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(variable);
        }
        if (testing_windows_build()) return;
        fs::create_directory(scratch / "home");
        setenv("HOME", (scratch / "home").c_str(), 1);
    }

    run_result korvix(const std::vector<std::string>& args, run_limits limits = {}) {
        return run_korvix(args, scratch, limits);
    }
    // The option word with this test's two directories.
    run_result korvix(const std::string& word, run_limits limits = {}) {
        return korvix({word, amiga.string(), dos.string()}, limits);
    }

    // True when a folder holds no temporary file of ours.
    static bool no_temporary_files(const fs::path& dir) {
        for (const std::string& name : names_in(dir)) {
            if (name.find(".korvix-") != std::string::npos) return false;
        }
        return true;
    }

    // Runs a case on fresh folders: exit status 1, its one error line, and
    // the files that `look` shows exactly as they were. When every file is
    // looked at, nothing is printed on standard output either.
    void expect_failure(const failure_case& c, snapshot (*look)(const fs::path&) = take_snapshot) {
        SCOPED_TRACE(c.shows);
        fresh_folders();
        c.arrange(amiga, dos);
        const snapshot amiga_before = look(amiga), dos_before = look(dos);

        const run_result run = korvix(c.word);

        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, with_dirs(c.err, amiga, dos));
        if (look == take_snapshot) {
            EXPECT_EQ(run.out, "");
        }
        EXPECT_PRED_FORMAT2(same_files, look(amiga), amiga_before);
        EXPECT_PRED_FORMAT2(same_files, look(dos), dos_before);
    }

    fs::path root, amiga, dos, scratch;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> kept_environment_;
};

}  // namespace korvix::test
