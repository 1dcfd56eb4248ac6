#include "io/interruption.h"

#include <csignal>
#include <initializer_list>

#if !defined(_WIN32) && !defined(__EMSCRIPTEN__)
#include <signal.h>
#endif

namespace korvix::io {

namespace {

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void note_signal(int signal_number) {
    if (stop_signal == 0) stop_signal = signal_number;
}

}  // namespace

#if defined(__EMSCRIPTEN__)
// A page has no signals to catch.
void catch_interruptions() {}
#elif defined(_WIN32)
// Windows knows Ctrl-C and termination requests; there is no hang-up and no
// file-size signal.
void catch_interruptions() {
    std::signal(SIGINT, note_signal);
    std::signal(SIGTERM, note_signal);
}
#else
void catch_interruptions() {
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a slow write comes back with EINTR, and the writer
    // carries on; the flag is looked at between files.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
    ::signal(SIGXFSZ, SIG_IGN);
}
#endif

int interruption() { return stop_signal; }

}  // namespace korvix::io
