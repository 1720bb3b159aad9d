// Something done to a file behind a program's back, at a moment the test
// knows: loaded by LD_PRELOAD, at the ON_COUNT-th call of ON_CALL (open,
// fsync, or rename onto it) in the process on a file whose path, every link
// followed (for a rename: as the call names it), begins with ON_FILE, ON_DO
// is done before the call returns:
//   write  the file's byte at ON_OFFSET set to ON_BYTE by a write, then its
//          last write put back as it was
//   map    the same through a shared writable mapping made at the file's
//          first open, its page written then with the byte it held (that
//          write moves the last write; a later one through the same mapping
//          does not)
//   pause  the calling thread waits for ever, for a signal to end the
//          process
// ON_MARK, a path, is made once it is done (for write and map, only when
// the file's size and last write after the change are as they were before).
//   LD_PRELOAD=on-file-call.so ON_FILE=PATH ON_CALL=open|fsync|rename ON_COUNT=N
//     ON_DO=write|map|pause [ON_OFFSET=N ON_BYTE=C] ON_MARK=PATH COMMAND...
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using open_function = int (*)(const char*, int, ...);
using fsync_function = int (*)(int);

std::atomic<long> calls{0};
char* mapped = nullptr;  // ON_DO=map: the file's byte at ON_OFFSET, in the mapping

open_function real_open() { return reinterpret_cast<open_function>(dlsym(RTLD_NEXT, "open")); }

const char* setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

void mark() {
    const int fd = real_open()(setting("ON_MARK"), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

bool same_status(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// At the file's first open: the mapping, its page made dirty.
void map_file(const std::string& path, off_t offset) {
    struct stat was;
    const int fd = real_open()(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void* at = fstat(fd, &was) == 0 && offset < was.st_size
                   ? mmap(nullptr, static_cast<size_t>(was.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                   : MAP_FAILED;
    close(fd);
    if (at == MAP_FAILED) return;
    mapped = static_cast<char*>(at) + offset;
    *static_cast<volatile char*>(mapped) = *mapped;
}

void change(const std::string& path, off_t offset) {
    const char* byte = setting("ON_BYTE");
    struct stat before, after;
    if (*byte == '\0' || stat(path.c_str(), &before) != 0 || offset >= before.st_size) return;
    bool changed = false;
    if (std::strcmp(setting("ON_DO"), "map") == 0 && mapped != nullptr) {
        *static_cast<volatile char*>(mapped) = *byte;
        changed = true;
    } else if (std::strcmp(setting("ON_DO"), "write") == 0) {
        const int fd = real_open()(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        changed = pwrite(fd, byte, 1, offset) == 1 && futimens(fd, times) == 0;
        close(fd);
    }
    if (changed && stat(path.c_str(), &after) == 0 && same_status(before, after)) mark();
}

// A call of `kind` on the file at `path`.
void on_path_call(const char* kind, const std::string& path) {
    const char* file = setting("ON_FILE");
    if (*file == '\0' || path.compare(0, std::strlen(file), file) != 0) return;
    const off_t offset = std::strtoll(setting("ON_OFFSET"), nullptr, 10);
    const bool opened = std::strcmp(kind, "open") == 0;
    if (opened && std::strcmp(setting("ON_DO"), "map") == 0 && mapped == nullptr) map_file(path, offset);
    if (std::strcmp(setting("ON_CALL"), kind) != 0) return;
    if (calls.fetch_add(1) + 1 != std::strtol(setting("ON_COUNT"), nullptr, 10)) return;
    if (std::strcmp(setting("ON_DO"), "pause") == 0) {
        mark();
        for (;;) pause();
    }
    change(path, offset);
}

// A call of `kind` on the open file `fd`.
void on_call(const char* kind, int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    const ssize_t size = fd < 0 ? -1 : readlink(link.c_str(), target, sizeof target - 1);
    if (size >= 0) on_path_call(kind, std::string(target, static_cast<std::size_t>(size)));
}

int open_as(const char* name, const char* path, int flags, va_list more) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = static_cast<mode_t>(va_arg(more, int));
    const int fd = reinterpret_cast<open_function>(dlsym(RTLD_NEXT, name))(path, flags, mode);
    const int error = errno;
    on_call("open", fd);
    errno = error;
    return fd;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
    va_list more;
    va_start(more, flags);
    const int fd = open_as("open", path, flags, more);
    va_end(more);
    return fd;
}

extern "C" __attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
    va_list more;
    va_start(more, flags);
    const int fd = open_as("open64", path, flags, more);
    va_end(more);
    return fd;
}

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
    on_call("fsync", fd);
    return reinterpret_cast<fsync_function>(dlsym(RTLD_NEXT, "fsync"))(fd);
}

// A rename onto the file, before it is done.
extern "C" __attribute__((visibility("default"))) int rename(const char* from, const char* to) {
    on_path_call("rename", to);
    return reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"))(from, to);
}
