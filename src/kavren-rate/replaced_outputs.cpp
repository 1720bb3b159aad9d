#include "replaced_outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io.h"

namespace kavren_rate {

namespace {

bool is_dev_null(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3); }

bool cannot_write(const std::string& path) {
    std::fprintf(stderr, "kavren-rate: %s: cannot write: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

}  // namespace

bool sync_folder(const std::string& folder) {
    const int error = fsync_folder(folder.c_str());
    if (error != 0) {
        std::fprintf(stderr, "kavren-rate: %s: cannot make the folder durable: %s\n", folder.c_str(), std::strerror(error));
        errno = error;
    }
    return error == 0;
}

bool open_beside(const char* path, const struct stat& held, const char* kind, const char* holder, std::string& final_path,
                 temporary_file& temporary, temporary_name naming) {
    char* real = realpath(path, nullptr);
    struct stat named;
    if (real == nullptr || stat(real, &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
        if (real != nullptr) errno = ESTALE;
        std::fprintf(stderr, "kavren-rate: %s: changed while %s held it: %s\n", path, holder, std::strerror(errno));
        std::free(real);
        return false;
    }
    final_path = real;
    std::free(real);
    if (naming == temporary_name::journaled_again) {
        if (open_fixed_temporary(final_path, kind, temporary)) return true;
        if (errno != ENOENT) cannot_write(final_path);
        return false;
    }
    const bool made = naming == temporary_name::journaled_fresh ? make_fixed_temporary(final_path, kind, 0600, temporary)
                                                                : make_temporary(final_path, kind, 0600, temporary);
    if (!made) return cannot_write(final_path);
    if (fchmod(temporary.fd, held.st_mode & 07777) != 0 ||
        (fchown(temporary.fd, held.st_uid, held.st_gid) != 0 && errno != EPERM)) {
        cannot_write(final_path);
        remove_temporary(temporary);
        return false;
    }
    return true;
}

bool replaceable(const guarded_file& f) {
    if (f.path == nullptr) return true;
    if (f.fd >= 0) {
        struct stat st;
        if (fstat(f.fd, &st) != 0) return false;
        if (is_dev_null(st)) return true;
        if (!S_ISREG(st.st_mode)) return false;
        // Standard output is written where it stands and cut back to there
        // on a refusal: only when nothing of the file's lies past that point
        // (appended to, or at its end), else a cut would lose those bytes.
        if (f.option == nullptr) {
            const int flags = fcntl(STDOUT_FILENO, F_GETFL);
            const off_t at = lseek(STDOUT_FILENO, 0, SEEK_CUR);
            return flags >= 0 && ((flags & O_APPEND) != 0 || (at >= 0 && at >= st.st_size));
        }
        // A named file is replaced by one made beside it: a folder the run
        // cannot write keeps the file written in place, check-first.
        char* real = realpath(f.path, nullptr);
        const bool writable = real != nullptr && access(folder_of(real).c_str(), W_OK | X_OK) == 0;
        std::free(real);
        return writable;
    }
    // Standard output (held by no descriptor of the run's when it is not
    // a regular file): /dev/null alone.
    return f.exists && is_dev_null(f.status);
}

bool open_replacement(const guarded_file& f, bool standard_output, output_file& file, replaced_output& r,
                      temporary_name naming) {
    struct stat st;
    const int held = standard_output ? STDOUT_FILENO : f.fd;
    if (fstat(held, &st) != 0) return cannot_write(f.path);
    if (naming == temporary_name::in_place && !standard_output) {
        file.fd = fcntl(held, F_DUPFD_CLOEXEC, 0);
        if (file.fd < 0) return cannot_write(f.path);
        r.final_path = f.path;
        if (S_ISREG(st.st_mode)) r.cut = file.fd;
        return true;
    }
    if (standard_output || !S_ISREG(st.st_mode)) {
        file.fd = held;
        if (standard_output && S_ISREG(st.st_mode)) {
            // Written on from where it stands (its end, when appended to).
            const int flags = fcntl(held, F_GETFL);
            const off_t at = flags >= 0 && (flags & O_APPEND) != 0 ? st.st_size : lseek(held, 0, SEEK_CUR);
            if (at < 0) return cannot_write("standard output");
            r.cut = held;
            r.began_at = at;
        }
        return true;
    }
    if (!open_beside(f.path, st, "rating", "the run", r.final_path, r.temporary, naming)) return false;
    file.fd = fcntl(r.temporary.fd, F_DUPFD_CLOEXEC, 0);
    return file.fd >= 0 || cannot_write(r.final_path);
}

void undo_replacement(replaced_output& r) {
    if (!r.renamed) remove_temporary(r.temporary);
    if (r.cut >= 0 && ftruncate(r.cut, r.began_at) != 0) {
        std::fprintf(stderr, "kavren-rate: standard output: cannot cut back: %s\n", std::strerror(errno));
    }
    r.cut = -1;
}

void cut_back_replacement(replaced_output& r, std::uint64_t length) {
    const int fd = r.temporary.fd >= 0 ? r.temporary.fd : r.cut;
    const bool standard_output = r.temporary.fd < 0 && r.cut == STDOUT_FILENO;
    if (fd >= 0 && !r.renamed && !standard_output &&
        (ftruncate(fd, static_cast<off_t>(length)) != 0 || fdatasync(fd) != 0)) {
        std::fprintf(stderr, "kavren-rate: %s: cannot cut back: %s\n",
                     r.temporary.fd >= 0 ? r.temporary.path.c_str() : r.final_path.c_str(), std::strerror(errno));
    }
    let_go_of_temporary(r.temporary);
    if (!standard_output) r.cut = -1;
    undo_replacement(r);
}

bool put_in_place(replaced_output& report, replaced_output& bills, replaced_output& rejects, bool keep) {
    // A report that a failed rename of the bills or rejects would leave
    // beside them as it was, looking finished, is out of the way first.
    const auto beside = [](const replaced_output& r) { return !r.temporary.path.empty(); };
    if (beside(report) && (beside(bills) || beside(rejects))) {
        struct stat st;
        if (stat(report.final_path.c_str(), &st) == 0 && st.st_size > 0) {
            if (unlink(report.final_path.c_str()) != 0 && errno != ENOENT) return cannot_write(report.final_path);
            if (!sync_folder(folder_of(report.final_path))) return false;
        }
    }
    std::vector<std::string> folders;
    for (replaced_output* r : {&bills, &rejects, &report}) {
        if (!beside(*r)) continue;
        if (!rename_temporary(r->temporary, r->final_path, keep)) {
            cannot_write(r->final_path);
            // What is not in place is not left behind either, unless the
            // journal's rerun is to put it there.
            for (replaced_output* left : {&bills, &rejects, &report}) {
                if (keep) {
                    let_go_of_temporary(left->temporary);
                } else {
                    remove_temporary(left->temporary);
                }
            }
            return false;
        }
        r->renamed = true;
        const std::string folder = folder_of(r->final_path);
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    for (const std::string& folder : folders) {
        if (!sync_folder(folder)) return false;
    }
    return true;
}

}  // namespace kavren_rate
