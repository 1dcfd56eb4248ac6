#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/binary_file.h"
#include "io/result.h"

namespace korvix::io {

// One output of a job: the file name it goes by in its place ("PLAYER.LST",
// "ZEZA_10"), matched with the place's own case rule, and its bytes.
struct staged_file {
    std::string name;
    bytes data;
};

struct commit_settings {
    bool backup = false;   // keep each replaced file, or the replaced image, as NAME~
    bool dry_run = false;  // run every check a real commit runs, write nothing
    // A dry run counts the room its files take; an image written in place
    // counts its own (its journal and holes, not a new copy of the image).
    bool count_room = true;
};

// What a commit did with one file or, in a dry run, would do; the command
// line prints it.
struct committed_file {
    std::filesystem::path shown;                // as messages show it: 'dos/PLAYER.LST', 'Game.adf/ZEZA_03'
    bool replaced = false;                      // an existing file was (or would be) replaced
    std::size_t size = 0;
    std::optional<std::filesystem::path> backup;  // where the old file (or image) is kept
};

// What commit returns for one job.
using commit_outcome = result<std::vector<committed_file>>;
// One job's outputs, among the jobs a run commits together.
using job_files = std::span<const staged_file>;

// A folder of one edition's files: a folder on disk, or a folder inside a
// disk image. A job reads its inputs from places and stages all its outputs
// into one place, which writes them all or none. The command line never asks
// which kind it has.
class place {
public:
    virtual ~place() = default;

    // The path a file of this place goes by in messages.
    virtual std::filesystem::path shown(const std::string& name) const = 0;

    // Reads a file found by the place's case rule, at most max_size bytes of
    // it. A missing file is a failure with not_found set; a file under
    // min_size bytes is refused; two names that match one are refused.
    virtual result<bytes> read(const std::string& name, std::size_t min_size, std::size_t max_size) = 0;

    // Keeps every other korvix run from writing here while this run holds the
    // place; a second run is refused at once. Called in a dry run too, whose
    // place takes no lock but refuses as well where another run holds one.
    virtual result<done> lock() = 0;

    // Checks every file, then writes all of them or none. The new files may
    // not yet survive a power cut until finish (a folder's and an image's are
    // durable at once).
    virtual result<std::vector<committed_file>> commit(std::span<const staged_file> files,
                                                      const commit_settings& settings) = 0;

    // Makes every commit since the last finish survive a power cut. A
    // failure leaves the files replaced, but perhaps not on the disk yet.
    virtual result<done> finish() { return done{}; }

    // Commits the run's jobs into this place in one flush round: each job is
    // checked in turn (one whose checks fail is left out, and the others go
    // on), then everything staged is written and made durable together, and
    // each job comes back whole and durable, or as it was, in order; a
    // caller prints a job's report only then. The command line commits a
    // run only through this. The default commits job after job and
    // finishes once, for a place that has no round of its own.
    virtual std::vector<commit_outcome> commit_jobs(std::span<const job_files> jobs, const commit_settings& settings) {
        std::vector<commit_outcome> outcomes;
        for (const job_files& files : jobs) outcomes.push_back(commit(files, settings));
        if (settings.dry_run) return outcomes;
        if (auto finished = finish(); !finished) {
            for (commit_outcome& outcome : outcomes) {
                if (outcome) outcome = finished.error();
            }
        }
        return outcomes;
    }

    // What the last commit leaves to tell the user, one line each without the
    // "korvix: " prefix: that an emulator still shows its own copy, say.
    virtual std::vector<std::string> notices() const { return {}; }

    // What opening and reading the place has to tell once a run (an image
    // put back as it was before an interrupted run, a floppy read through an
    // emulator's overlay, a disk that is inconsistent though the files read
    // from it are intact), handed over once.
    virtual std::vector<std::string> take_read_notices() { return {}; }
};

// How a place inside a floppy image treats the emulators' overlays of it.
struct overlay_choice {
    enum class mode {
        find,   // read and write through the one overlay found; several are refused
        none,   // the image alone (--no-overlay)
        named,  // the overlay given (--overlay FILE)
    };
    mode how = mode::find;
    std::filesystem::path named;
    // The folder argument of the Amiga side: a save folder named for an
    // unpacked install is laid over it alone, never over the DOS side.
    std::filesystem::path laid_over;
    // What --dos-overlay names for the DOS side: a DOSBox overlay folder,
    // or a DOSBox Pure save zip.
    std::filesystem::path dos_named;
};

}  // namespace korvix::io
