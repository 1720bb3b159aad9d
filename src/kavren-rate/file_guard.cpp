#include "file_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace kavren_rate {

namespace {

bool is_stdin(const guarded_file& f) { return !f.output && std::strcmp(f.path, "-") == 0; }
bool is_stdout(const guarded_file& f) { return f.output && f.option == nullptr; }

// How a file is named in a message: its option and path, or "standard
// output" / "standard input".
std::string named(const guarded_file& f) {
    if (is_stdout(f)) return "standard output";
    if (is_stdin(f)) return std::string(f.option) + " (standard input)";
    return std::string(f.option) + " " + f.path;
}

// The path of a file not there yet, with every link followed, a dangling
// one included: where opening it to write would create it.
std::string resolved_path(const char* path) {
    std::filesystem::path at = path;
    for (int hops = 0; hops < 40; ++hops) {
        char target[PATH_MAX];
        const ssize_t size = readlink(at.c_str(), target, sizeof target - 1);
        if (size < 0) break;
        target[size] = '\0';
        const std::filesystem::path next = target;
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    std::error_code error;
    const std::filesystem::path whole = std::filesystem::weakly_canonical(std::filesystem::absolute(at, error), error);
    return error ? std::filesystem::absolute(at, error).lexically_normal().string() : whole.string();
}

// Devices (/dev/null) may be named any number of times: writing to one
// twice harms no file.
bool same_file(const guarded_file& a, const guarded_file& b) {
    if (a.exists != b.exists) return false;
    if (!a.exists) return a.resolved == b.resolved;
    if (S_ISCHR(a.status.st_mode) || S_ISBLK(a.status.st_mode)) return false;
    return a.status.st_dev == b.status.st_dev && a.status.st_ino == b.status.st_ino;
}

// How a file is named where a lock fails: its path, or the stream.
const char* shown(const guarded_file& f) {
    if (is_stdout(f)) return "standard output";
    return is_stdin(f) ? "standard input" : f.path;
}

bool refuse(const std::string& message) {
    std::fprintf(stderr, "kavren-rate: %s; nothing changed\n", message.c_str());
    return false;
}

// Opens an output to write and read back (a resume checks it), creating it
// when it is missing, and locks it. The lock is held on the file the path
// names once it is taken: a file removed or replaced meanwhile (by a run
// that was refused) is opened again.
enum class lock_result { locked, in_use, failed, refused_by_file_system };

bool locks_refused(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS; }

// The lock (`how`: LOCK_SH or LOCK_EX) taken without blocking, tried again
// for about a second while it is held elsewhere: a merge or status probing
// the parts folder holds a shard's journal for a moment (over NFS or
// GlusterFS, a few round trips), and a run must not be refused for that;
// another run holds it for its life. Returns 0, or -1 with errno
// (EWOULDBLOCK once the second is up).
int flock_or_wait(int fd, int how) {
    timespec pause{0, 1000000};  // 1 ms, doubled up to 128 ms
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (flock(fd, how | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK) return -1;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec + (now.tv_nsec - start.tv_nsec) / 1e9 >= 1.0) {
            errno = EWOULDBLOCK;
            return -1;
        }
        nanosleep(&pause, nullptr);
        if (pause.tv_nsec < 128000000) pause.tv_nsec *= 2;
    }
}

// Takes the lock (`how`: LOCK_SH or LOCK_EX) on the open file. A file
// system that refuses locks (some cluster and network file systems, or one
// mounted without them) is named as such, not as a file in use; for an
// input (`input`) it is only told to the caller.
lock_result take_lock(int fd, int how, const char* path, bool input = false) {
    if (flock_or_wait(fd, how) == 0) return lock_result::locked;
    const int error = errno;
    if (error == EWOULDBLOCK) return lock_result::in_use;
    if (input && locks_refused(error)) return lock_result::refused_by_file_system;
    if (locks_refused(error)) {
        std::fprintf(stderr,
                     "kavren-rate: %s: the file system refuses locks (%s), which keep two runs off one file; "
                     "mount it with locks, or use one that takes them; nothing changed\n",
                     path, std::strerror(error));
    } else {
        std::fprintf(stderr, "kavren-rate: %s: cannot lock: %s; nothing changed\n", path, std::strerror(error));
    }
    return lock_result::failed;
}

lock_result lock_output(guarded_file& f) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int flags = O_CLOEXEC | (f.exists ? 0 : O_CREAT | O_EXCL) | (f.own_name ? O_NOFOLLOW : 0);
        int fd = open(f.path, O_RDWR | flags, 0644);
        if (fd < 0 && errno == EACCES) fd = open(f.path, O_WRONLY | flags, 0644);  // written, never read back
        if (fd < 0 && (errno == EEXIST || (errno == ENOENT && f.exists))) {
            f.exists = errno == EEXIST;
            continue;
        }
        if (fd < 0) {
            std::fprintf(stderr, "kavren-rate: %s: cannot open: %s; nothing changed\n", f.path, std::strerror(errno));
            return lock_result::failed;
        }
        if (const lock_result taken = take_lock(fd, LOCK_EX, f.path); taken != lock_result::locked) {
            // A file made just now for a lock the file system refuses goes
            // again: a refused run leaves nothing behind. (One in use is
            // the other run's now.)
            if (!f.exists && taken == lock_result::failed) unlink(f.path);
            close(fd);
            return taken;
        }
        struct stat held;
        struct stat named_now;
        if (fstat(fd, &held) == 0 && held.st_nlink > 0 && stat(f.path, &named_now) == 0 &&
            held.st_dev == named_now.st_dev && held.st_ino == named_now.st_ino) {
            // Checked again as opened: a name replaced since its check.
            if (f.own_name && !own_file_or_say(f.path, held)) {
                close(fd);
                return lock_result::failed;
            }
            f.fd = fd;
            f.created = !f.exists;
            f.status = held;
            return lock_result::locked;
        }
        close(fd);
        f.exists = stat(f.path, &named_now) == 0;
    }
    std::fprintf(stderr, "kavren-rate: %s: keeps changing while it is locked; nothing changed\n", f.path);
    return lock_result::failed;
}

// Locks the regular file behind standard input (shared) or output
// (exclusive) as a named one is. The lock is taken through a descriptor of
// the run's own, opened again through /proc, so that it is this run's alone
// even where another process shares the stream's open file (two runs started
// from one shell's redirection); where that cannot be opened, the stream's
// own file is locked.
lock_result lock_stream(guarded_file& f) {
    const int stream = is_stdin(f) ? STDIN_FILENO : STDOUT_FILENO;
    const std::string link = "/proc/self/fd/" + std::to_string(stream);
    int fd = open(link.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && f.output) fd = open(link.c_str(), O_WRONLY | O_CLOEXEC);
    struct stat held;
    if (fd >= 0 && (fstat(fd, &held) != 0 || held.st_dev != f.status.st_dev || held.st_ino != f.status.st_ino)) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) fd = fcntl(stream, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "kavren-rate: %s: cannot lock: %s; nothing changed\n", shown(f), std::strerror(errno));
        return lock_result::failed;
    }
    if (flock_or_wait(fd, f.output ? LOCK_EX : LOCK_SH) != 0) {
        const int error = errno;
        close(fd);
        if (error == EWOULDBLOCK) return lock_result::in_use;
        std::fprintf(stderr, "kavren-rate: %s: cannot lock: %s; nothing changed\n", shown(f), std::strerror(error));
        return lock_result::failed;
    }
    f.fd = fd;
    return lock_result::locked;
}

}  // namespace

bool check_files(std::span<guarded_file> files, bool journal) {
    const guarded_file* first_stdin = nullptr;
    for (guarded_file& f : files) {
        if (f.path == nullptr) continue;
        if (is_stdin(f)) {
            if (first_stdin != nullptr) {
                std::fprintf(stderr, "kavren-rate: %s and %s cannot both read standard input\n", first_stdin->option,
                             f.option);
                return false;
            }
            first_stdin = &f;
        }
        if (is_stdin(f) || is_stdout(f)) {
            f.exists = fstat(is_stdin(f) ? STDIN_FILENO : STDOUT_FILENO, &f.status) == 0;
        } else if (f.own_name) {
            f.exists = lstat(f.path, &f.status) == 0;
            if (f.exists && (f.output || S_ISLNK(f.status.st_mode)) && !own_file_or_say(f.path, f.status)) return false;
            if (!f.exists && f.output) f.resolved = resolved_path(f.path);
        } else {
            f.exists = stat(f.path, &f.status) == 0;
            if (!f.exists && f.output) f.resolved = resolved_path(f.path);
        }
        if (journal && f.output && !is_stdout(f) && f.exists && !S_ISREG(f.status.st_mode)) {
            std::fprintf(stderr, "kavren-rate: %s: not a regular file, and a run with --journal must be able to %s\n",
                         named(f).c_str(), f.option == std::string("--journal") ? "read its journal back" : "cut it back");
            return false;
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        const guarded_file& f = files[i];
        if (f.path == nullptr || !f.output) continue;
        for (std::size_t j = 0; j < files.size(); ++j) {
            const guarded_file& other = files[j];
            if (j == i || other.path == nullptr || (other.output && j > i)) continue;
            if (is_stdout(f) && !S_ISREG(f.status.st_mode) && !S_ISFIFO(f.status.st_mode)) continue;
            if (same_file(f, other)) {
                return refuse(named(f) + " is the same file as " + named(other) +
                              (other.output ? "" : ": it would be overwritten"));
            }
        }
    }
    return true;
}

void hold_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // Read-only: a write to a closed standard output fails as it should.
            const int opened = open("/dev/null", O_RDONLY);
            if (opened >= 0 && opened != fd) {
                dup2(opened, fd);
                close(opened);
            }
        }
    }
}

bool lock_files(std::span<guarded_file> files) {
    for (guarded_file& f : files) {
        if (f.path == nullptr) continue;
        lock_result result = lock_result::locked;
        if (is_stdin(f) || is_stdout(f)) {
            // A stream that is a pipe or a terminal holds no file another run could name.
            if (!f.exists || !S_ISREG(f.status.st_mode)) continue;
            result = lock_stream(f);
        } else if (f.exists && !S_ISREG(f.status.st_mode)) {
            // A device or a pipe: nothing to lock, but opened now, so that
            // one that cannot be written is found before anything changes.
            if (!f.output) continue;
            // Without blocking: a FIFO that no one reads is refused at once
            // instead of holding the run before it has started.
            f.fd = S_ISDIR(f.status.st_mode) ? -1 : open(f.path, O_WRONLY | O_CLOEXEC | O_NONBLOCK);
            if (f.fd < 0 && errno == ENXIO && S_ISFIFO(f.status.st_mode)) {
                std::fprintf(stderr, "kavren-rate: %s: a FIFO that no program reads; nothing changed\n", f.path);
                result = lock_result::failed;
            } else if (f.fd < 0) {
                std::fprintf(stderr, "kavren-rate: %s: cannot open: %s; nothing changed\n", f.path,
                             std::strerror(S_ISDIR(f.status.st_mode) ? EISDIR : errno));
                result = lock_result::failed;
            } else {
                fcntl(f.fd, F_SETFL, fcntl(f.fd, F_GETFL) & ~O_NONBLOCK);
            }
        } else if (f.output) {
            result = lock_output(f);
        } else {
            f.fd = open(f.path, O_RDONLY | O_CLOEXEC | (f.own_name ? O_NOFOLLOW : 0));
            if (f.fd >= 0) result = take_lock(f.fd, LOCK_SH, f.path, true);
            if (result == lock_result::refused_by_file_system) {
                // An input's lock only keeps a run from writing it, and no
                // run can write a file there, whose outputs would need
                // locks: it is read without one, and said so.
                std::fprintf(stderr, "kavren-rate: %s: the file system refuses locks (%s); read without its lock\n",
                             f.path, std::strerror(errno));
                result = lock_result::locked;
            } else if (f.fd >= 0 && result != lock_result::locked) {
                close(f.fd);
                f.fd = -1;
            }
        }
        if (result != lock_result::locked) {
            if (result == lock_result::in_use) {
                std::fprintf(stderr, "kavren-rate: %s: in use by another run; nothing changed\n", shown(f));
                f.in_use = true;
            }
            remove_created(files);
            return false;
        }
    }
    return true;
}

void remove_created(std::span<guarded_file> files) {
    for (guarded_file& f : files) {
        if (f.created) unlink(f.path);
        if (f.fd >= 0) close(f.fd);
        f.fd = -1;
        f.created = false;
    }
}

bool own_file_or_say(const char* path, const struct stat& status) {
    std::string what;
    if (S_ISLNK(status.st_mode)) {
        what = "a symbolic link";
    } else if (!S_ISREG(status.st_mode)) {
        what = "not a regular file";
    } else if (status.st_uid != geteuid()) {
        what = "owned by another user (uid " + std::to_string(status.st_uid) + ")";
    } else if (status.st_nlink != 1) {
        what = "a file of " + std::to_string(status.st_nlink) + " names (hard links)";
    } else {
        return true;
    }
    std::fprintf(stderr,
                 "kavren-rate: %s: %s, where a parts folder holds only the files kavren-rate makes there; "
                 "remove it; nothing changed\n",
                 path, what.c_str());
    return false;
}

guarded_file named_file(const char* option, const char* path, bool output) {
    guarded_file f;
    f.option = option;
    f.path = *path != '\0' ? path : nullptr;
    f.output = output;
    return f;
}

}  // namespace kavren_rate
