#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kavren_rate {

namespace {

bool progress_on_line = false;  // the progress count ends the terminal's last line

// Writes all of it, or says it could not as stdio expects (-1).
ssize_t write_all(int fd, const char* bytes, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
        const ssize_t wrote = write(fd, bytes + at, size - at);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return -1;
        at += static_cast<std::size_t>(wrote);
    }
    return static_cast<ssize_t>(size);
}

ssize_t write_error(void*, const char* bytes, std::size_t size) {
    if (size == 0) return 0;
    if (bytes[0] != '\r' && bytes[0] != '\n' && progress_on_line) write_all(STDERR_FILENO, "\n", 1);
    progress_on_line = bytes[0] == '\r' && bytes[size - 1] != '\n';
    return write_all(STDERR_FILENO, bytes, size);
}

}  // namespace

bool take_console() {
    std::fflush(stderr);
    std::FILE* error = fopencookie(nullptr, "w", {nullptr, write_error, nullptr, nullptr});
    if (error == nullptr) return false;
    std::setvbuf(error, nullptr, _IONBF, 0);
    stderr = error;
    return true;
}

}  // namespace kavren_rate
