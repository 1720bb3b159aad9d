#include "temporary_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "io.h"
#include "stop_signals.h"

namespace kavren_rate {

namespace {

constexpr std::size_t suffix_size = 6;

// ".NAME.KIND-", the start of every temporary of `kind` beside `final_path`.
std::string stem_of(const std::string& final_path, const char* kind) {
    const std::size_t slash = final_path.rfind('/');
    const std::string name = slash == std::string::npos ? final_path : final_path.substr(slash + 1);
    return (slash == std::string::npos ? std::string() : final_path.substr(0, slash + 1)) + "." + name + "." + kind + "-";
}

// Whose temporaries beside `final_path` a run may take: the user's own,
// and, for root, the replaced file's owner's, as a maker gives its
// temporary the owner of the file it replaces, which only root can (or a
// kill would leave them for good).
struct temporary_owners {
    uid_t me;
    uid_t also;
};

temporary_owners owners_beside(const std::string& final_path) {
    const uid_t me = geteuid();
    uid_t also = me;
    if (struct stat replaced; me == 0 && stat(final_path.c_str(), &replaced) == 0) also = replaced.st_uid;
    return {me, also};
}

bool ours(const temporary_owners& owners, uid_t owner) { return owner == owners.me || owner == owners.also; }

// A temporary a killed maker left at `name` in the folder `at`, removed: a
// lock that can be taken is held by no one. It is checked, under that
// lock, to be still the file its name leads to before its name is removed;
// only the owners' regular files are opened at all, as a name in a folder
// others can write may be anything.
void remove_if_stale(int at, const char* name, const temporary_owners& owners) {
    struct stat held, named;
    if (fstatat(at, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) || !ours(owners, named.st_uid)) {
        return;
    }
    constexpr int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = openat(at, name, O_RDONLY | flags);
    if (fd < 0 && errno == EACCES) fd = openat(at, name, O_WRONLY | flags);
    if (fd < 0) return;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        ours(owners, held.st_uid) && fstatat(at, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        unlinkat(at, name, 0);
    }
    close(fd);
}

// Those of `kind` beside `final_path` that a killed maker left.
void remove_stale(const std::string& final_path, const char* kind) {
    const std::string folder = folder_of(final_path);
    const std::string stem = stem_of(final_path, kind);
    const std::string prefix = stem.substr(stem.rfind('/') + 1);
    const temporary_owners owners = owners_beside(final_path);
    DIR* const dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    const int at = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0 || std::strlen(name) != prefix.size() + suffix_size) {
            continue;
        }
        remove_if_stale(at, name, owners);
    }
    closedir(dir);
}

void random_suffix(char* into) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[suffix_size];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        auto mixed = static_cast<unsigned long long>(now.tv_nsec) * 2654435761u ^ static_cast<unsigned long long>(getpid());
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(mixed >>= 5);
    }
    for (std::size_t i = 0; i < suffix_size; ++i) into[i] = letters[bytes[i] % (sizeof letters - 1)];
}

void let_go(temporary_file& t) {
    if (t.fd >= 0) close(t.fd);
    if (t.hold >= 0) close(t.hold);
    t.fd = t.hold = -1;
    t.path.clear();
}

// The temporary at `path`, opened as `fd` (-1 when it could not be),
// locked through a descriptor of its own, which outlives the writer's
// close, and checked to be still the file its name leads to. 1 when it is
// the caller's; 0 when a maker removed it meanwhile (it took the lock
// first, between the open and this one), to be made again; -1 with errno.
int take_opened(const std::string& path, int fd, bool wait, temporary_file& t) {
    if (fd < 0) return -1;
    const int hold = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    int locked = hold < 0 ? -1 : flock(hold, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR) locked = flock(hold, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
    struct stat opened {}, named {};
    const bool seen = locked == 0 && fstat(fd, &opened) == 0;
    if (seen && opened.st_nlink > 0 && S_ISREG(opened.st_mode) && lstat(path.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
        t.path = path;
        t.fd = fd;
        t.hold = hold;
        return 1;
    }
    const int error = seen ? ESTALE : errno;
    close(fd);
    if (hold >= 0) close(hold);
    if (seen && opened.st_nlink == 0) return 0;
    errno = error;
    return -1;
}

// A new temporary under a name no other file has.
bool make_new(const std::string& stem, mode_t mode, temporary_file& t) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = stem + std::string(suffix_size, 'X');
        random_suffix(path.data() + stem.size());
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0 && errno == EEXIST) continue;
        const int taken = take_opened(path, fd, true, t);
        if (taken == 1) {
            remove_at_stop(t.path.c_str());
            return true;
        }
        if (taken == 0) continue;
        if (fd >= 0) {
            const int error = errno;
            unlink(path.c_str());
            errno = error;
        }
        return false;
    }
    errno = EEXIST;
    return false;
}

// ".NAME.KIND": a journaled run's one temporary for `final_path`.
std::string fixed_name_of(const std::string& final_path, const char* kind) {
    std::string name = stem_of(final_path, kind);
    name.pop_back();
    return name;
}

}  // namespace

bool make_temporary(const std::string& final_path, const char* kind, mode_t mode, temporary_file& t) {
    const sigset_t was = hold_stop_signals_within();
    remove_stale(final_path, kind);
    const bool made = make_new(stem_of(final_path, kind), mode, t);
    const int error = errno;
    restore_stop_signals(was);
    errno = error;
    return made;
}

bool make_fixed_temporary(const std::string& final_path, const char* kind, mode_t mode, temporary_file& t) {
    const sigset_t was = hold_stop_signals_within();
    const std::string path = fixed_name_of(final_path, kind);
    const std::string folder = folder_of(final_path);
    int taken = 0;
    for (int attempt = 0; attempt < 100 && taken == 0; ++attempt) {
        if (const int at = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); at >= 0) {
            remove_if_stale(at, path.c_str() + path.rfind('/') + 1, owners_beside(final_path));
            close(at);
        }
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        taken = take_opened(path, fd, false, t);
        if (taken < 0 && fd >= 0) unlink(path.c_str());
    }
    if (taken == 0) errno = EEXIST;
    const int error = errno;
    restore_stop_signals(was);
    errno = error;
    return taken == 1;
}

bool open_fixed_temporary(const std::string& final_path, const char* kind, temporary_file& t) {
    const std::string path = fixed_name_of(final_path, kind);
    const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ours(owners_beside(final_path), st.st_uid))) {
        close(fd);
        errno = EPERM;
        return false;
    }
    if (take_opened(path, fd, false, t) == 1) return true;
    if (errno == ESTALE) errno = ENOENT;  // removed meanwhile
    return false;
}

bool rename_temporary(temporary_file& t, const std::string& final_path, bool keep) {
    const sigset_t was = hold_stop_signals_within();
    const int fd = t.fd;
    t.fd = -1;
    const bool renamed = close(fd) == 0 && rename(t.path.c_str(), final_path.c_str()) == 0;
    const int error = errno;
    if (renamed) {
        keep_at_stop(t.path.c_str());
        let_go(t);
    } else if (keep) {
        let_go(t);
    } else {
        remove_temporary(t);
    }
    restore_stop_signals(was);
    errno = error;
    return renamed;
}

void remove_temporary(temporary_file& t) {
    if (t.path.empty()) return;
    const sigset_t was = hold_stop_signals_within();
    unlink(t.path.c_str());
    keep_at_stop(t.path.c_str());
    let_go(t);
    restore_stop_signals(was);
}

void let_go_of_temporary(temporary_file& t) { let_go(t); }

bool write_whole(const std::string& path, const std::string& text) {
    temporary_file t;
    int error = 0;
    if (!make_temporary(path, "new", 0644, t)) {
        error = errno;
    } else if (error = write_all(t.fd, text.data(), text.size()); error == 0 && (fsync(t.fd) != 0 || !rename_temporary(t, path))) {
        error = errno;
    }
    if (error == 0) return true;
    std::fprintf(stderr, "kavren-rate: %s: cannot write: %s\n", path.c_str(), std::strerror(error));
    remove_temporary(t);
    return false;
}

}  // namespace kavren_rate
