// The operator's files, guarded before a run opens any of them: no output
// may be an input or another output, and no two runs may work on one file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <span>
#include <string>

namespace kavren_rate {

// A file a run names. "-" as an input is standard input; standard output
// itself (no option) takes part as an output when the report is written there.
struct guarded_file {
    const char* option = nullptr;  // "--bills", for messages
    const char* path = nullptr;    // null: not asked for
    bool output = false;
    // A name of kavren-rate's own in a parts folder, which anyone can
    // guess: never followed as a link, and written only as a regular file
    // of the user's own with no other name.
    bool own_name = false;
    // What check_files found:
    bool exists = false;
    struct stat status {};
    std::string resolved;  // an output not there yet: its path with every link followed
    // What lock_files did:
    int fd = -1;           // open and locked
    bool created = false;  // made by this run, so removed again if the run is refused
    bool in_use = false;   // refused: another run holds it
};

// Whether a file by a name of kavren-rate's own in a parts folder, by its
// status as found without following a link, may be written as one of its
// own: a regular file of the user's, of no other name. False, with a
// message saying what it is instead.
bool own_file_or_say(const char* path, const struct stat& status);

// A file as a run names it: an empty path is one not asked for.
guarded_file named_file(const char* option, const char* path, bool output);

// Checks the files before anything is opened or created. False, with a
// message on standard error, when an output is the same file (device and
// inode, or for a file not there yet its resolved path) as an input or
// another output, when both inputs are standard input, with a journal,
// when an output is not a regular file that a run could cut back and
// resume, or when a file of an own name is a link or, to be written, not
// the user's own file (own_file_or_say).
bool check_files(std::span<guarded_file> files, bool journal);

// Makes sure standard input, output and error are open (on /dev/null, read
// only, when they were closed), so that no file the run opens takes their
// place and receives the report.
void hold_standard_streams();

// Takes an exclusive lock on each output that is a regular file, creating
// the missing ones, and a shared lock on each input file, all released by
// the kernel when the process ends; standard input and output are locked so
// too when they are regular files. An output that is a device or a pipe is
// opened, not locked; a folder is refused. A lock refused is tried again for
// about a second: a probe of the parts folder (merge, status) holds one for
// a moment, another run for its whole life. False, with a message naming the
// file in use (marked `in_use`), when another run holds one; everything is
// then as it was.
bool lock_files(std::span<guarded_file> files);

// Removes the outputs that lock_files created: for a run refused before it
// wrote anything, so that it leaves no file behind.
void remove_created(std::span<guarded_file> files);

}  // namespace kavren_rate
