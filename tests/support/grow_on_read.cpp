// A file that grows while a program reads it, at a moment the test knows:
// loaded by LD_PRELOAD, the first pread of GROW_FILE past its first byte
// (a piece of the walk, not the header) appends GROW_BYTES to the file
// before the read goes on, once in the whole process tree (GROW_FILE.grown
// marks it done). The program itself is unchanged.
//   LD_PRELOAD=grow-on-read.so GROW_FILE=PATH GROW_BYTES=TEXT COMMAND...
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "next_pread.h"

namespace {

void grow_once(int fd, off_t at) {
    const char* path = std::getenv("GROW_FILE");
    const char* bytes = std::getenv("GROW_BYTES");
    if (path == nullptr || bytes == nullptr || at == 0) return;
    struct stat read_from, named;
    if (fstat(fd, &read_from) != 0 || stat(path, &named) != 0 || read_from.st_dev != named.st_dev ||
        read_from.st_ino != named.st_ino) {
        return;
    }
    const std::string marker = std::string(path) + ".grown";
    const int mark = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (mark < 0) return;  // grown already, by this process or another
    close(mark);
    const int out = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (out < 0) return;
    const ssize_t wrote = write(out, bytes, std::strlen(bytes));
    (void)wrote;
    close(out);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t pread(int fd, void* into, size_t size, off_t at) {
    grow_once(fd, at);
    return next_pread(fd, into, size, at);
}

extern "C" __attribute__((visibility("default"))) ssize_t pread64(int fd, void* into, size_t size, off_t at) {
    grow_once(fd, at);
    return next_pread64(fd, into, size, at);
}
