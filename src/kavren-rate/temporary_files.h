// A file written whole under a name of its own beside the one it becomes,
// ".NAME.KIND-XXXXXX", then renamed into place, so that no reader finds
// half of it. Its maker holds a lock on it while it lives, and a stop
// signal removes it; what a kill leaves, the next maker of its kind beside
// that name removes, and never one that a living process holds.
#pragma once

#include <sys/types.h>

#include <string>

namespace kavren_rate {

struct temporary_file {
    std::string path;  // empty: none
    int fd = -1;       // open to read and write
    int hold = -1;     // the lock, held until it is renamed or removed
};

// Removes the temporaries of `kind` beside `final_path` that no process
// holds (the user's own regular files, or for root those of the file
// `final_path` leads to's owner), then makes a new one, created with
// `mode` less the umask, locked, and removed by a stop signal. False, with
// errno, when none can be made.
bool make_temporary(const std::string& final_path, const char* kind, mode_t mode, temporary_file& t);

// A journaled run's temporary: one name, ".NAME.KIND", so that the same
// command after a crash finds it, and kept by a stop, as the journal
// resumes into it. Made new (one a kill left, that no process holds,
// removed first), created with `mode` less the umask; or, for a run that
// resumes, the one there opened: the user's own regular file that no
// process holds (errno ENOENT when there is none, EWOULDBLOCK when another
// holds it). False, with errno.
bool make_fixed_temporary(const std::string& final_path, const char* kind, mode_t mode, temporary_file& t);
bool open_fixed_temporary(const std::string& final_path, const char* kind, temporary_file& t);

// The temporary under its final name: closed first (a file system may
// report a write error only then), renamed, and kept by a stop from then
// on. False, with errno; the temporary is then removed, unless `keep` (a
// journaled run's, which the journal's rerun renames).
bool rename_temporary(temporary_file& t, const std::string& final_path, bool keep = false);

// A temporary left where it is, its descriptors closed and its lock let go.
void let_go_of_temporary(temporary_file& t);

// A temporary given up: removed, its lock let go.
void remove_temporary(temporary_file& t);

// Writes the file whole under a name of its own beside `path` ("new"),
// synced, then renames it into place: a reader never finds half of it,
// and two writers never write into one file. Its mode is 0644 less the
// umask, as every output's. False, with a message.
bool write_whole(const std::string& path, const std::string& text);

}  // namespace kavren_rate
