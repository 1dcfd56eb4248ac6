#pragma once

// DOSBox Staging's overlay mount (`mount -t overlay C ovl`): the game's
// folder stays as installed, and every file the game writes goes into the
// overlay folder that stands for it, under its upper-case 8.3 name. A base
// file the game deleted is marked by a file DBOVERLAY_DEL_<NAME> in the
// overlay folder of its folder, a base folder it removed (and all it holds)
// by DBOVERLAY_RMD_<NAME> in the overlay folder of the folder above; DOSBox
// writes the five bytes "empty" in each and reads no other kind (a rename is
// a copy and a deletion marker). DOSBox opens the overlay's file first and
// looks at the marker only when the overlay has none, so a file in the
// overlay wins over a marker beside it.

#include <filesystem>
#include <memory>
#include <string>

#include "io/result.h"
#include "io/store.h"

namespace korvix::io {

inline const std::string DOSBOX_DELETED_PREFIX = "DBOVERLAY_DEL_";
inline const std::string DOSBOX_REMOVED_FOLDER_PREFIX = "DBOVERLAY_RMD_";

// The DOS folder read through its overlay folder, which need not exist yet:
// a job that writes then makes it, in a folder that exists. A dry run's
// place changes nothing. A DOS folder that DOSBox marks as removed, or that
// lies in one, is refused: the game sees no such folder, so its base files
// are files the game deleted.
result<std::unique_ptr<place>> open_dosbox_overlay(const std::filesystem::path& base,
                                                   const std::filesystem::path& overlay, bool dry_run);

}  // namespace korvix::io
