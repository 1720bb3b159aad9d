#include "console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kavren_rate {

namespace {

bool progress_on_line = false;  // the progress count ends the terminal's last line
int output_error = 0;

// Writes all of it, or keeps the error and says so as stdio expects (-1).
ssize_t write_all(int fd, const char* bytes, std::size_t size, int* error) {
    for (std::size_t at = 0; at < size;) {
        const ssize_t wrote = write(fd, bytes + at, size - at);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            if (error != nullptr && *error == 0) *error = wrote < 0 ? errno : ENOSPC;
            return -1;
        }
        at += static_cast<std::size_t>(wrote);
    }
    return static_cast<ssize_t>(size);
}

ssize_t write_error(void*, const char* bytes, std::size_t size) {
    if (size == 0) return 0;
    if (bytes[0] != '\r' && bytes[0] != '\n' && progress_on_line) write_all(STDERR_FILENO, "\n", 1, nullptr);
    progress_on_line = bytes[0] == '\r' && bytes[size - 1] != '\n';
    return write_all(STDERR_FILENO, bytes, size, nullptr);
}

ssize_t write_output(void*, const char* bytes, std::size_t size) {
    return write_all(STDOUT_FILENO, bytes, size, &output_error);
}

}  // namespace

bool take_console() {
    std::fflush(stdout);
    std::fflush(stderr);
    std::FILE* error = fopencookie(nullptr, "w", {nullptr, write_error, nullptr, nullptr});
    std::FILE* output = fopencookie(nullptr, "w", {nullptr, write_output, nullptr, nullptr});
    if (error == nullptr || output == nullptr) return false;
    static char output_buffer[1 << 16];
    std::setvbuf(error, nullptr, _IONBF, 0);
    std::setvbuf(output, output_buffer, _IOFBF, sizeof output_buffer);
    stderr = error;
    stdout = output;
    return true;
}

int console_error() { return output_error; }

}  // namespace kavren_rate
