// Whole reads and writes of a descriptor, going on after a signal, and a
// descriptor's bytes made durable where it keeps them: for the rooms that
// move bytes between memory and a file by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavren_rate {

// Writes every byte to `fd` at its offset: 0, or the error of the write that
// failed (ENOSPC for one that wrote nothing).
int write_all(int fd, const char* bytes, std::size_t size);

// Writes every byte to `fd` at `at`, leaving its offset alone: 0, or the
// error of the write that failed (ENOSPC for one that wrote nothing).
int pwrite_all(int fd, const void* bytes, std::size_t size, std::uint64_t at);

// Reads `size` bytes at `at` of the file; false at an error (errno says
// which) or at the file's end (errno as it was).
bool read_at(int fd, char* into, std::size_t size, std::uint64_t at);

// The file at `path` read whole into `text`, never through a link: false
// with errno at an error, and EAGAIN when it grew while it was read.
bool read_whole(const std::string& path, std::string& text);

// The folder of a path ("." for a bare name).
std::string folder_of(const std::string& path);

// Makes the folder's entries durable (a file renamed into it): 0, or the
// error.
int fsync_folder(const char* dir);

// Makes what was written to `fd` durable when it is a regular file (as
// standard output may be); a pipe, a terminal or a device keeps nothing to
// sync. 0, or the error.
int sync_if_regular_file(int fd);

}  // namespace kavren_rate
