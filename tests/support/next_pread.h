// The preads that a preloaded library stands in front of: the next ones
// after it (the C library's), each looked up once.
#pragma once

#include <dlfcn.h>
#include <sys/types.h>

#include <cstddef>

using pread_function = ssize_t (*)(int, void*, std::size_t, off_t);

inline ssize_t next_pread(int fd, void* into, std::size_t size, off_t at) {
    static const auto next = reinterpret_cast<pread_function>(dlsym(RTLD_NEXT, "pread"));
    return next(fd, into, size, at);
}

inline ssize_t next_pread64(int fd, void* into, std::size_t size, off_t at) {
    static const auto next = reinterpret_cast<pread_function>(dlsym(RTLD_NEXT, "pread64"));
    return next(fd, into, size, at);
}
