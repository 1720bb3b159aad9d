/*
 * Puts an unbuffered stream in place of stdio's stderr, whose write function remembers whether a
 * progress count is still open on the last line. Progress counts, messages and the closing line
 * pass through it while the console is taken, so a message starts on a line of its own. The
 * LANGUAGE functions are a pair: the first saves the value that the second restores, so they must
 * run in that order.
 */
#include "console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "io.h"
#include "stop_signals.h"

namespace kavren_rate {

namespace {

// The console, once made; the C library's stderr while it is not taken.
std::FILE* console = nullptr;
std::FILE* library_error = nullptr;
bool progress_on_line = false;  // the progress count ends the terminal's last line
// LANGUAGE as the run found it, put back once the runtime has started.
bool language_set = false;
std::string language;

// All of it, or -1 as stdio expects when it could not.
ssize_t write_whole(const char* bytes, std::size_t size) {
    return write_all(STDERR_FILENO, bytes, size) == 0 ? static_cast<ssize_t>(size) : -1;
}

// A count starts with a carriage return and ends without a newline, which leaves its line open.
// Another count then overdraws it and a newline closes it; other text gets a newline put before
// it.
ssize_t write_error(void*, const char* bytes, std::size_t size) {
    if (size == 0) return 0;
    if (bytes[0] != '\r' && bytes[0] != '\n' && progress_on_line) write_whole("\n", 1);
    progress_on_line = bytes[0] == '\r' && bytes[size - 1] != '\n';
    const ssize_t written = write_whole(bytes, size);
    note_open_line(progress_on_line);
    return written;
}

}  // namespace

bool take_console() {
    // Taking it twice must not store the console itself as `library_error`, or it could not be
    // given back.
    if (console != nullptr && stderr == console) return true;
    // Text still held by the old stream comes out before what the console writes.
    std::fflush(stderr);
    if (console == nullptr) {
        console = fopencookie(nullptr, "w", {nullptr, write_error, nullptr, nullptr});
        if (console == nullptr) return false;
        std::setvbuf(console, nullptr, _IONBF, 0);
    }
    library_error = stderr;
    stderr = console;
    return true;
}

void give_console_back() {
    if (console == nullptr || stderr != console) return;
    stderr = library_error;
}

void draw_records_checked(std::uint64_t records, unsigned percent) {
    std::fprintf(stderr, "\rkavren-rate: %llu records checked, %u%% of the input", static_cast<unsigned long long>(records),
                 percent);
}

void draw_progress(std::uint64_t records, unsigned percent) {
    std::fprintf(stderr, "\rkavren-rate: %llu records, %u%% of the input", static_cast<unsigned long long>(records),
                 percent);
}

void draw_records_read(std::uint64_t records) {
    std::fprintf(stderr, "\rkavren-rate: %llu records read", static_cast<unsigned long long>(records));
}

void end_progress() {
    if (progress_on_line) std::fputc('\n', stderr);
}

void say_closing_line(int report_fd, const char* closing, std::size_t size) {
    // The closing line ends the report, so it would show twice on a terminal, or where both
    // descriptors lead to one file, as with 2>&1.
    if (isatty(report_fd) == 1) return;
    struct stat report {}, error {};
    if (fstat(report_fd, &report) == 0 && fstat(STDERR_FILENO, &error) == 0 && report.st_dev == error.st_dev &&
        report.st_ino == error.st_ino) {
        return;
    }
    std::fwrite(closing, 1, size, stderr);
}

const char* lower_jobs_hint(int error, unsigned workers) {
    // A single worker cannot be lowered, so there is no hint.
    if (workers < 2) return "";
    switch (error) {
        case EMFILE:
        case ENFILE:
            return "; fewer workers need fewer open files: try a lower --jobs";
        case EAGAIN:
            return "; fewer workers need fewer processes and threads, and less memory: try a lower --jobs";
        case ENOMEM:
            return "; fewer workers need less memory: try a lower --jobs";
        default:
            return "";
    }
}

void untranslated_while_runtime_starts() {
    const char* value = std::getenv("LANGUAGE");
    language_set = value != nullptr;
    // Copied, because the setenv below may invalidate what getenv returned.
    if (language_set) language = value;
    // Ahead of the locale's own language, "C" makes gettext give the
    // English text as written.
    setenv("LANGUAGE", "C", 1);
}

void untranslated_from_now_on() {
    if (language_set) {
        setenv("LANGUAGE", language.c_str(), 1);
    } else {
        unsetenv("LANGUAGE");
    }
    // In the C locale gettext ignores LANGUAGE, so messages stay untranslated with the run's own
    // value back.
    std::setlocale(LC_MESSAGES, "C");
}

}  // namespace kavren_rate
