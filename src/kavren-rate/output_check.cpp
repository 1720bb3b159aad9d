/*
 * Tests an output against its journal entry from the cheapest check to the dearest: presence, then
 * size, then a digest of the recorded bytes, stopping at the first mismatch with one message.
 */
#include "output_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>


namespace kavren_rate {

namespace {

// Returns false in every case, so a check can report and fail in one statement.
bool refuse(const char* path, const char* why) {
    std::fprintf(stderr, "kavren-rate: %s: %s; nothing changed\n", path, why);
    return false;
}

}  // namespace

bool check_output(const char* path, int fd, bool missing, std::uint64_t length, const std::uint64_t (&digest)[2],
                  bool finished, input_digest& running) {
    running = input_digest{};
    struct stat st;
    if (missing) return refuse(path, finished ? "gone since the run finished" : "missing, and the journal recorded its rows");
    if (fstat(fd, &st) != 0) return refuse(path, std::strerror(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < length) return refuse(path, finished ? "cut short since the run finished" : "shorter than the journal recorded");
    // Extra bytes are refused only after a finished run: with 100 recorded and 120 present, an
    // unfinished run passes here, and open_output later cuts the file back to 100.
    if (finished && size > length) return refuse(path, "grown since the run finished");
    if (!digest_file(fd, length, running)) {
        // An errno of zero is reported as the file ending early, which can still happen if it
        // shrank after fstat.
        return refuse(path, errno != 0 ? std::strerror(errno) : "shorter than the journal recorded");
    }
    if (running.value(0) != digest[0] || running.value(1) != digest[1]) {
        return refuse(path, finished ? "changed since the run finished" : "changed since the journal recorded it");
    }
    return true;
}

}  // namespace kavren_rate
