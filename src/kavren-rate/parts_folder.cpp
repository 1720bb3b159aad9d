#include "parts_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_guard.h"
#include "stop_signals.h"

namespace kavren_rate {

namespace {

// The lock file opened, made if it is missing (never through a link), as
// a file of the user's own; -1, with a message, when it cannot be.
int open_plan_lock(const std::string& lock_path) {
    int fd = -1;
    // One there is opened as it is; one removed meanwhile by the plan that
    // held it is made again.
    for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
        fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST) fd = open(lock_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT) break;
    }
    struct stat st;
    if (fd < 0 && errno == ELOOP && lstat(lock_path.c_str(), &st) == 0) {
        own_file_or_say(lock_path.c_str(), st);
        return -1;
    }
    if (fd < 0) {
        std::fprintf(stderr, "kavren-rate: %s: cannot open: %s; nothing changed\n", lock_path.c_str(), std::strerror(errno));
        return -1;
    }
    if (fstat(fd, &st) != 0 || !own_file_or_say(lock_path.c_str(), st)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string plan_path(const std::string& parts_dir) { return parts_dir + "/plan"; }

std::string part_name(unsigned shard, const char* kind) { return "shard-" + std::to_string(shard) + "." + kind; }

std::string part_path(const std::string& parts_dir, unsigned shard, const char* kind) {
    return parts_dir + "/" + part_name(shard, kind);
}

bool parts_folder_safe(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    if ((st.st_mode & S_ISVTX) != 0 && st.st_uid == geteuid()) return true;
    std::fprintf(stderr,
                 "kavren-rate: %s: a parts folder that others can write (mode %04o, owner uid %u) must be sticky "
                 "and yours, as the names kavren-rate makes in it can be guessed; take their write away (chmod go-w), "
                 "or use a folder of your own; nothing changed\n",
                 dir.c_str(), static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid));
    return false;
}

bool hold_parts_folder(const std::string& parts_dir, parts_folder& folder) {
    folder.dir = parts_dir;
    // What the plan makes is removed by a stop, listed as it is made.
    const sigset_t was = hold_stop_signals_within();
    if (mkdir(parts_dir.c_str(), 0755) == 0) {
        folder.made = true;
        remove_at_stop(parts_dir.c_str());
    } else if (errno != EEXIST) {
        restore_stop_signals(was);
        std::fprintf(stderr, "kavren-rate: %s: cannot make the parts folder: %s; nothing changed\n", parts_dir.c_str(),
                     std::strerror(errno));
        return false;
    }
    const std::string lock_path = parts_dir + "/plan.lock";
    for (int attempt = 0; attempt < 10 && (folder.made || parts_folder_safe(parts_dir)); ++attempt) {
        const int fd = open_plan_lock(lock_path);
        if (fd < 0) break;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            close(fd);
            if (error == EWOULDBLOCK) {
                std::fprintf(stderr, "kavren-rate: %s: another plan is being made in this folder; nothing changed\n",
                             parts_dir.c_str());
            } else if (error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS) {
                std::fprintf(stderr,
                             "kavren-rate: %s: the file system refuses locks (%s), which keep two plans or two runs "
                             "off one parts folder; mount it with locks, or use one that takes them; nothing changed\n",
                             parts_dir.c_str(), std::strerror(error));
            } else {
                std::fprintf(stderr, "kavren-rate: %s: cannot lock: %s; nothing changed\n", lock_path.c_str(),
                             std::strerror(error));
            }
            // Only a lock file no other plan holds is removed: one that is
            // being made keeps its own.
            if (error != EWOULDBLOCK) unlink(lock_path.c_str());
            break;
        }
        // The lock holds for the file the name leads to: one removed by a
        // plan that ended meanwhile is opened again.
        struct stat held, named;
        if (fstat(fd, &held) == 0 && lstat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            folder.lock_fd = fd;
            remove_at_stop(lock_path.c_str());
            restore_stop_signals(was);
            return true;
        }
        close(fd);
        if (attempt == 9) {
            std::fprintf(stderr, "kavren-rate: %s: keeps changing while it is locked; nothing changed\n",
                         lock_path.c_str());
        }
    }
    release_parts_folder(folder, false);
    restore_stop_signals(was);
    return false;
}

void release_parts_folder(parts_folder& folder, bool planned) {
    const sigset_t was = hold_stop_signals_within();
    const std::string lock_path = folder.dir + "/plan.lock";
    if (folder.lock_fd >= 0) {
        // Removed while it is held, so that no plan takes a lock on it after.
        unlink(lock_path.c_str());
        keep_at_stop(lock_path.c_str());
        close(folder.lock_fd);
        folder.lock_fd = -1;
    }
    if (!planned && folder.made) rmdir(folder.dir.c_str());
    if (folder.made) keep_at_stop(folder.dir.c_str());
    folder.made = false;
    restore_stop_signals(was);
}

}  // namespace kavren_rate
