#pragma once

namespace korvix::io {

// From here on SIGINT, SIGTERM and SIGHUP no longer end the process at once:
// they are noted, and a commit that has not begun renaming removes its
// temporary files and gives up, while one that has begun finishes first.
// SIGXFSZ is ignored, so that a file-size limit is an ordinary write error.
void catch_interruptions();

// The signal that asked the run to stop, or 0.
int interruption();

}  // namespace korvix::io
