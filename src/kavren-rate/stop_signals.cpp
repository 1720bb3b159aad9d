#include "stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

namespace kavren_rate {

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

volatile std::sig_atomic_t requested = 0;
volatile std::sig_atomic_t at_once = 1;
volatile std::sig_atomic_t line_open = 0;  // a count drawn in place ends standard error
// A pipe that a stop signal makes readable, so that a wait of the parent's
// (poll) ends even when the signal comes just before it starts.
int wake_pipe[2] = {-1, -1};
// What a stop at once removes, copied (a handler reads no string that may
// move), and what it says it stopped.
constexpr std::size_t removed_limit = 8;
char removed_at_stop[removed_limit][PATH_MAX];
std::size_t removed_count = 0;
const char* stop_outcome = "";
// In one pass: a second signal undoes the run (the files to remove above:
// the outputs' temporaries, those the run made; standard output cut back
// to where the run began).
volatile std::sig_atomic_t undo_after_start = 0;
int cut_fd = -1;
off_t cut_at = 0;

void write_text(const char* text) {
    for (std::size_t left = std::strlen(text); left > 0;) {
        const ssize_t wrote = write(STDERR_FILENO, text, left);
        if (wrote <= 0) return;
        text += wrote;
        left -= static_cast<std::size_t>(wrote);
    }
}

// The first words of what a stop says, on a line of their own.
void start_stop_line(const char* text) {
    if (line_open != 0) write_text("\n");
    line_open = 0;
    write_text(text);
}

void on_stop_signal(int signal) {
    if (at_once != 0) {
        for (std::size_t i = removed_count; i-- > 0;) {
            if (unlink(removed_at_stop[i]) != 0 && (errno == EISDIR || errno == EPERM)) rmdir(removed_at_stop[i]);
        }
        start_stop_line("kavren-rate: stopped by ");
        write_text(signal_name(signal));
        write_text(" ");
        write_text(stop_outcome);
        write_text("\n");
        _exit(128 + signal);
    }
    if (requested != 0 && undo_after_start != 0) {
        // In one pass nothing is in place yet: ended at once with every
        // file as it was.
        for (std::size_t i = removed_count; i-- > 0;) unlink(removed_at_stop[i]);
        if (cut_fd >= 0 && ftruncate(cut_fd, cut_at) != 0) start_stop_line("kavren-rate: standard output: cannot cut back\n");
        start_stop_line("kavren-rate: stopped at once by a second ");
        write_text(signal_name(signal));
        write_text("; nothing changed\n");
        _exit(128 + signal);
    }
    if (requested != 0) {
        // The operator will not wait: ended at once, as a kill would, and
        // the journal's last entry (recorded only for bytes that are
        // written) is still where the same command resumes from.
        start_stop_line("kavren-rate: stopped at once by a second ");
        write_text(signal_name(signal));
        write_text("; a journal resumes from its last entry\n");
        _exit(128 + signal);
    }
    requested = signal;
    if (wake_pipe[1] >= 0) {
        const ssize_t wrote = write(wake_pipe[1], "", 1);
        static_cast<void>(wrote);
    }
}

// A signal that the run was started with ignored (nohup, a shell's
// background job) stays ignored, as the operator asked.
bool started_ignored[sizeof stop_signals / sizeof stop_signals[0]];
bool dispositions_read = false;

void install() {
    if (!dispositions_read) {
        for (std::size_t i = 0; i < sizeof stop_signals / sizeof stop_signals[0]; ++i) {
            struct sigaction old {};
            sigaction(stop_signals[i], nullptr, &old);
            started_ignored[i] = old.sa_handler == SIG_IGN;
        }
        dispositions_read = true;
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int s : stop_signals) sigaddset(&action.sa_mask, s);
    // A write or read under way goes on; the pool's poll is never restarted
    // after a handler, so the parent's wait sees the flag at once.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < sizeof stop_signals / sizeof stop_signals[0]; ++i) {
        if (started_ignored[i]) {
            std::signal(stop_signals[i], SIG_IGN);
        } else {
            sigaction(stop_signals[i], &action, nullptr);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit is a write error like a full disk (EFBIG).
    std::signal(SIGXFSZ, SIG_IGN);
    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
}

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : stop_signals) sigaddset(&set, s);
    return set;
}

}  // namespace

void stop_at_once(std::span<const char* const> created, const char* outcome) {
    hold_stop_signals();
    removed_count = 0;
    for (const char* path : created) remove_at_stop(path);
    stop_outcome = outcome;
    at_once = 1;
    install();
    release_stop_signals();
}

void remove_at_stop(const char* path) {
    const sigset_t was = hold_stop_signals_within();
    if (removed_count < removed_limit && std::strlen(path) < PATH_MAX) {
        std::strcpy(removed_at_stop[removed_count++], path);
    }
    restore_stop_signals(was);
}

void keep_at_stop(const char* path) {
    const sigset_t was = hold_stop_signals_within();
    for (std::size_t i = removed_count; i-- > 0;) {
        if (std::strcmp(removed_at_stop[i], path) != 0) continue;
        for (std::size_t j = i + 1; j < removed_count; ++j) std::strcpy(removed_at_stop[j - 1], removed_at_stop[j]);
        --removed_count;
        break;
    }
    restore_stop_signals(was);
}

void stop_keeping_what_is_written() {
    hold_stop_signals();
    at_once = 0;
    undo_after_start = 0;
    install();
    release_stop_signals();
}

void stop_with_nothing_changed(int cut, off_t at) {
    hold_stop_signals();
    at_once = 0;
    undo_after_start = 1;
    cut_fd = cut;
    cut_at = at;
    install();
    release_stop_signals();
}

void note_open_line(bool open) { line_open = open ? 1 : 0; }

int stop_signal() { return requested; }

int stop_signal_fd() { return wake_pipe[0]; }

void ignore_stop_signals() {
    for (const int s : stop_signals) std::signal(s, SIG_IGN);
    release_stop_signals();
}

const char* signal_name(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        case SIGQUIT: return "SIGQUIT";
        case SIGPIPE: return "SIGPIPE";
        default: return "a signal";
    }
}

void hold_stop_signals() {
    const sigset_t set = stop_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void release_stop_signals() {
    const sigset_t set = stop_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

sigset_t hold_stop_signals_within() {
    const sigset_t set = stop_set();
    sigset_t was;
    pthread_sigmask(SIG_BLOCK, &set, &was);
    return was;
}

void restore_stop_signals(const sigset_t& was) { pthread_sigmask(SIG_SETMASK, &was, nullptr); }

}  // namespace kavren_rate
