// A file changed behind a program's back, at a moment the test knows:
// loaded by LD_PRELOAD, the CHANGE_AT_OPEN-th open of CHANGE_FILE in the
// process (the file found by its device and inode, whatever the name it is
// opened by) sets its byte at CHANGE_OFFSET to CHANGE_BYTE before the open
// returns. CHANGE_HOW says how:
//   write  a write, then the file's last write put back as it was
//   map    through a shared writable mapping made at the file's first open,
//          its page written then with the byte it held (that write moves
//          the last write; a later one through the same mapping does not)
// Only when the size and last write after the change are as they were
// before it is CHANGE_FILE.changed made, to say it was done.
//   LD_PRELOAD=change-on-open.so CHANGE_FILE=PATH CHANGE_AT_OPEN=N
//     CHANGE_OFFSET=N CHANGE_BYTE=C CHANGE_HOW=write|map COMMAND...
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using open_function = int (*)(const char*, int, ...);

std::atomic<long> opens{0};
char* mapped = nullptr;  // CHANGE_HOW=map: the file's byte at CHANGE_OFFSET, in the mapping

open_function real(const char* name) { return reinterpret_cast<open_function>(dlsym(RTLD_NEXT, name)); }

bool same_status(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// At the first open: the mapping, its page made dirty.
void map_file(const char* path, const struct stat& was, off_t offset) {
    const int fd = real("open")(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void* at = mmap(nullptr, static_cast<size_t>(was.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (at == MAP_FAILED) return;
    mapped = static_cast<char*>(at) + offset;
    *static_cast<volatile char*>(mapped) = *mapped;
}

void change(const char* path, long open, const struct stat& was) {
    const char* how = std::getenv("CHANGE_HOW");
    const char* offset_text = std::getenv("CHANGE_OFFSET");
    const char* byte = std::getenv("CHANGE_BYTE");
    const char* at_text = std::getenv("CHANGE_AT_OPEN");
    if (how == nullptr || offset_text == nullptr || byte == nullptr || *byte == '\0' || at_text == nullptr) return;
    const off_t offset = std::strtoll(offset_text, nullptr, 10);
    if (offset < 0 || offset >= was.st_size) return;
    const bool by_map = std::strcmp(how, "map") == 0;
    if (by_map && open == 1) map_file(path, was, offset);
    if (open != std::strtol(at_text, nullptr, 10)) return;
    struct stat before, after;
    if (stat(path, &before) != 0) return;
    bool changed = false;
    if (by_map && mapped != nullptr) {
        *static_cast<volatile char*>(mapped) = *byte;
        changed = true;
    } else if (std::strcmp(how, "write") == 0) {
        const int fd = real("open")(path, O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        changed = pwrite(fd, byte, 1, offset) == 1 && futimens(fd, times) == 0;
        close(fd);
    }
    if (!changed || stat(path, &after) != 0 || !same_status(before, after)) return;
    const std::string marker = std::string(path) + ".changed";
    const int mark = real("open")(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (mark >= 0) close(mark);
}

void after_open(int fd) {
    const char* path = std::getenv("CHANGE_FILE");
    struct stat opened, named;
    if (fd < 0 || path == nullptr || fstat(fd, &opened) != 0 || stat(path, &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        return;
    }
    change(path, opens.fetch_add(1) + 1, named);
}

int open_as(const char* name, const char* path, int flags, va_list more) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = static_cast<mode_t>(va_arg(more, int));
    const int fd = real(name)(path, flags, mode);
    const int error = errno;
    after_open(fd);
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
