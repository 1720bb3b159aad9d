// A disk that fails once rating has begun: loaded by LD_PRELOAD, a pread
// of FAIL_FILE at or past byte FAIL_FROM fails with EIO in a process that
// has loaded KAVREN.so (a worker rating, after the first pass has read the
// file whole). The program itself is unchanged.
//   LD_PRELOAD=fail-on-reread.so FAIL_FILE=PATH FAIL_FROM=OFFSET COMMAND...
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using pread_function = ssize_t (*)(int, void*, size_t, off_t);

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

bool fails(int fd, size_t size, off_t at) {
    const char* path = std::getenv("FAIL_FILE");
    const char* from = std::getenv("FAIL_FROM");
    if (path == nullptr || from == nullptr || at + static_cast<off_t>(size) <= std::atoll(from)) return false;
    struct stat read_from, named;
    if (fstat(fd, &read_from) != 0 || stat(path, &named) != 0 || read_from.st_dev != named.st_dev ||
        read_from.st_ino != named.st_ino) {
        return false;
    }
    return module_loaded();
}

ssize_t real_pread(int fd, void* into, size_t size, off_t at, const char* name) {
    static pread_function next = nullptr;
    if (next == nullptr) next = reinterpret_cast<pread_function>(dlsym(RTLD_NEXT, name));
    return next(fd, into, size, at);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t pread(int fd, void* into, size_t size, off_t at) {
    if (fails(fd, size, at)) {
        errno = EIO;
        return -1;
    }
    return real_pread(fd, into, size, at, "pread");
}

extern "C" __attribute__((visibility("default"))) ssize_t pread64(int fd, void* into, size_t size, off_t at) {
    if (fails(fd, size, at)) {
        errno = EIO;
        return -1;
    }
    return real_pread(fd, into, size, at, "pread64");
}
