#pragma once

// libarchive is loaded when the first archive is met, not when korvix
// starts: linked in, it brings a dozen libraries (libxml2, ICU, ...) whose
// loading cost every run some milliseconds, though most runs read no
// archive. The functions korvix calls are defined here and forward to the
// library's own.

#include <optional>
#include <string>

namespace korvix::archive {

// Why libarchive cannot be used on this machine, or nothing once it is
// loaded.
std::optional<std::string> libarchive_missing();

}  // namespace korvix::archive
