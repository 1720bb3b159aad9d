/*
 * Moves whole buffers through system calls that may transfer only part of them, each loop
 * advancing by the count returned. Writers and syncs return an errno value; readers return false.
 * No state is shared, and descriptors passed in stay open.
 */
#include "io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kavren_rate {

int write_all(int fd, const char* bytes, std::size_t size) {
    // If 4 of 10 bytes go out, the next call asks for 6 from bytes + 4; size 0 makes no call.
    for (std::size_t at = 0; at < size;) {
        const ssize_t wrote = write(fd, bytes + at, size - at);
        if (wrote < 0 && errno == EINTR) continue;
        // A zero return sets no errno, so a stale 0 would otherwise pass for success.
        if (wrote == 0) errno = ENOSPC;
        if (wrote <= 0) return errno;
        at += static_cast<std::size_t>(wrote);
    }
    return 0;
}

int pwrite_all(int fd, const void* bytes, std::size_t size, std::uint64_t at) {
    const auto* from = static_cast<const char*>(bytes);
    for (std::size_t done = 0; done < size;) {
        // pwrite does not move the descriptor's offset, so each call adds `done` itself.
        const ssize_t wrote = pwrite(fd, from + done, size - done, static_cast<off_t>(at + done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote == 0) errno = ENOSPC;
        if (wrote <= 0) return errno;
        done += static_cast<std::size_t>(wrote);
    }
    return 0;
}

bool read_at(int fd, char* into, std::size_t size, std::uint64_t at) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t got = pread(fd, into + done, size - done, static_cast<off_t>(at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool read_whole(const std::string& path, std::string& text) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    bool good = fstat(fd, &st) == 0;
    if (good) {
        text.resize(static_cast<std::size_t>(st.st_size));
        good = read_at(fd, text.data(), text.size(), 0);
        if (good) {  // nothing past the size it had
            char more;
            good = pread(fd, &more, 1, st.st_size) == 0;
            if (!good) errno = EAGAIN;
        }
    }
    // close may overwrite errno, which the caller reads on failure.
    const int error = errno;
    close(fd);
    errno = error;
    return good;
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // "a/b/c" gives "a/b"; "/a" gives "/", since cutting at 0 would leave an empty path.
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

int fsync_folder(const char* dir) {
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Taken before close, whichever of open or fsync failed.
    const int error = fd >= 0 && fsync(fd) == 0 ? 0 : errno;
    if (fd >= 0) close(fd);
    return error;
}

int sync_if_regular_file(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return fdatasync(fd) == 0 ? 0 : errno;
}

}  // namespace kavren_rate
