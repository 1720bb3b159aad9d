// A disk that fails once rating has begun: loaded by LD_PRELOAD, a pread
// of FAIL_FILE that reaches byte FAIL_FROM or past it fails with EIO in a
// process that has loaded KAVREN.so (a worker rating, after the first pass
// has read the file whole). The program itself is unchanged. A FAIL_FILE
// that names a folder fails the reads of every file in it, those made
// without a name (O_TMPFILE, as a spool is) too.
//   LD_PRELOAD=fail-on-reread.so FAIL_FILE=PATH FAIL_FROM=OFFSET COMMAND...
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "next_pread.h"

namespace {

bool module_loaded() {
    static bool loaded = false;
    if (!loaded) {
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* found) {
                const char* name = info->dlpi_name;
                const std::size_t length = std::strlen(name);
                if (length >= 10 && std::strcmp(name + length - 10, "/KAVREN.so") == 0) *static_cast<bool*>(found) = true;
                return 0;
            },
            &loaded);
    }
    return loaded;
}

// Whether this read fails; errno is EIO then.
bool fails(int fd, size_t size, off_t at) {
    const char* path = std::getenv("FAIL_FILE");
    const char* from = std::getenv("FAIL_FROM");
    if (path == nullptr || from == nullptr || at + static_cast<off_t>(size) <= std::atoll(from)) return false;
    struct stat read_from, named;
    if (fstat(fd, &read_from) != 0 || stat(path, &named) != 0 || !module_loaded()) return false;
    if (S_ISDIR(named.st_mode)) {
        // A file in the folder, by the name its descriptor leads to ("DIR/#N (deleted)" for one made unnamed).
        char link[64], name[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t length = readlink(link, name, sizeof name - 1);
        const std::size_t folder = std::strlen(path);
        if (length <= static_cast<ssize_t>(folder) || std::strncmp(name, path, folder) != 0 || name[folder] != '/') {
            return false;
        }
    } else if (read_from.st_dev != named.st_dev || read_from.st_ino != named.st_ino) {
        return false;
    }
    errno = EIO;
    return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t pread(int fd, void* into, size_t size, off_t at) {
    return fails(fd, size, at) ? -1 : next_pread(fd, into, size, at);
}

extern "C" __attribute__((visibility("default"))) ssize_t pread64(int fd, void* into, size_t size, off_t at) {
    return fails(fd, size, at) ? -1 : next_pread64(fd, into, size, at);
}
