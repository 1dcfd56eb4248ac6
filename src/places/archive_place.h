#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/install_archive.h"
#include "io/result.h"
#include "io/store.h"
#include "places/image.h"

namespace korvix::io {

// What the emulators make of an install: the names its save folder goes by,
// and where in the archive the game's files are.
struct install_info {
    std::filesystem::path archive;          // the archive file, as typed
    std::string save_dir;                   // ISO-8859-1: the folder that holds the .slave, by its name
    std::vector<std::string> data_parts;    // ISO-8859-1: the folder of the game's files, from the top
    // ISO-8859-1: what WHDLoad names the save folder after when it is given
    // no SaveDir: the slave's ws_name, else its file's name without
    // ".slave", then with it. Empty without a slave.
    std::vector<std::string> slave_names;
};

// A folder inside an install archive, read-only: files are unpacked from the
// archive's bytes when a job reads them, and a commit is refused, since
// the emulators never write into the archive either.
class archive_place final : public place {
public:
    archive_place(std::filesystem::path archive, io::bytes data, std::string shown, archive::listing listing,
                  install_info install, std::string data_folder);

    std::filesystem::path shown(const std::string& name) const override;
    result<bytes> read(const std::string& name, std::size_t min_size, std::size_t max_size) override;
    result<done> lock() override { return done{}; }
    result<std::vector<committed_file>> commit(std::span<const staged_file> files,
                                               const commit_settings& settings) override;

    // What the emulators make of the install. The slave is unpacked for
    // its name the first time this is asked: a run that lays no save
    // folder over the install never needs it.
    const install_info& install();

    // On the DOS side no save folder is laid over an archive, so a refused
    // write names none.
    void takes_no_save_folder() { takes_save_folder_ = false; }

private:
    bool takes_save_folder_ = true;
    bool slave_named_ = false;
    std::filesystem::path archive_;
    io::bytes data_;
    std::string shown_;  // the archive as refusals show it
    archive::listing listing_;
    install_info install_;
    std::string data_folder_;  // ISO-8859-1, the member path of the folder read; empty for the top
};

// Opens the folder that where.parts names inside the archive, matched as
// the Amiga matches names; without parts, the one folder that holds ZEZA_03
// or ZEZA_02 (several are refused, listing them).
result<std::unique_ptr<archive_place>> open_archive_place(const disk_image::image_path& where);

}  // namespace korvix::io
