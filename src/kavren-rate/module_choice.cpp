/*
 * Settles which KAVREN.so the process loads and answers questions about that one choice.
 * find_module searches on its first call and keeps the outcome in a static, so module_to_load,
 * check_module and show_version all speak of the same file. The options of the first call
 * therefore decide for the life of the process. An empty path stands for a failed search, and the
 * text gathered in `searched` then feeds the error message.
 */
#include "module_choice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "module/cob_runtime.h"

namespace kavren_rate {

namespace {

// Looks for KAVREN.so in `folder`, named there by `named_by`.
bool look_in(found_module& module, const std::string& folder, const char* named_by) {
    // The folder is noted before the file is looked for, so a folder without the module is listed
    // too, as in "/a (COB_LIBRARY_PATH), /b (beside kavren-rate)".
    if (!module.searched.empty()) module.searched += ", ";
    module.searched += folder + " (" + named_by + ")";
    const std::string path = (std::filesystem::path(folder) / "KAVREN.so").string();
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    module.path = path;
    // stat follows links, so the device and inode are those of the file a link leads to.
    module.device = st.st_dev;
    module.inode = st.st_ino;
    return true;
}

}  // namespace

const found_module& find_module(const options& opts) {
    // A failed search is kept like a successful one, since `looked` is set before any folder is
    // tried.
    static found_module module;
    if (module.looked) return module;
    module.looked = true;
    if (!opts.module_dir.empty()) {
        // A folder named outright is the only one tried: without the module there, the path stays
        // empty and nothing falls back to the other places.
        look_in(module, opts.module_dir, "--module-dir");
        return module;
    }
    if (const std::string& planned = opts.planned_module; !planned.empty()) {
        module.planned = true;
        // Only the folder of the planned path is used: "/a/b/KAVREN.so" gives "/a/b", and look_in
        // adds the file name itself.
        look_in(module, planned.substr(0, planned.rfind('/')), "the plan's module");
        return module;
    }
    if (const char* library_path = std::getenv("COB_LIBRARY_PATH"); library_path != nullptr) {
        const std::string_view folders = library_path;
        // "a::b" gives "a", an empty piece and "b"; `at` is then 5, past the size of 4, and the
        // loop ends.
        for (std::size_t at = 0; at <= folders.size();) {
            std::size_t end = folders.find(':', at);
            if (end == std::string_view::npos) end = folders.size();
            const std::string folder(folders.substr(at, end - at));
            // An empty piece is skipped because joining it to the file name would give a path
            // relative to the current folder.
            if (!folder.empty() && look_in(module, folder, "COB_LIBRARY_PATH")) return module;
            at = end + 1;
        }
    }
    // An unreadable /proc/self/exe names no folder: never the current one.
    std::error_code error;
    const std::string beside = std::filesystem::read_symlink("/proc/self/exe", error).parent_path().string();
    if (!beside.empty() && look_in(module, beside, "beside kavren-rate")) return module;
    look_in(module, KAVREN_MODULE_DIR, "the runtime's module folder");
    return module;
}

void say_module_not_found(const found_module& module) {
    // A shard rates with the module its plan was made with, so the remedy
    // is to put that one back.
    std::fprintf(stderr, "kavren-rate: no KAVREN.so to load; folders searched, in order: %s; %s\n",
                 module.searched.c_str(),
                 module.planned ? "put the plan's module back there"
                                : "name the folder that holds it with --module-dir DIR, or put it on COB_LIBRARY_PATH");
}


std::string module_to_load(const options& opts) { return find_module(opts).path; }

bool check_module(const options& opts) {
    const found_module& module = find_module(opts);
    if (module.path.empty()) {
        say_module_not_found(module);
        return false;
    }
    // A shared object starts as every ELF file does.
    constexpr unsigned char elf_magic[4] = {0x7f, 'E', 'L', 'F'};
    unsigned char start[sizeof elf_magic] = {};
    const int fd = open(module.path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = -1;
    if (fd >= 0) {
        do {
            got = read(fd, start, sizeof start);
        } while (got < 0 && errno == EINTR);
        // close may change errno, and the message below needs the error of the open or the read.
        const int error = errno;
        close(fd);
        errno = error;
    }
    if (got < 0) {
        std::fprintf(stderr, "kavren-rate: %s: cannot read the module: %s\n", module.path.c_str(), std::strerror(errno));
        return false;
    }
    // A file shorter than four bytes, an empty one included, is refused here too.
    if (got != sizeof start || std::memcmp(start, elf_magic, sizeof elf_magic) != 0) {
        std::fprintf(stderr, "kavren-rate: %s: not a library\n", module.path.c_str());
        return false;
    }
    return true;
}

bool digest_module(const std::string& path, input_digest& digest) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    // The size is taken from the open descriptor, so it belongs to the file being digested even if
    // the path is replaced meanwhile.
    const bool read_whole = fd >= 0 && fstat(fd, &st) == 0 && digest_file(fd, static_cast<std::uint64_t>(st.st_size), digest);
    const int error = errno;
    if (fd >= 0) close(fd);
    errno = error;
    return read_whole;
}

int show_version(const options& opts) {
    std::printf("kavren-rate %s\nGnuCOBOL runtime %s\n", KAVREN_VERSION, libcob_version());
    const found_module& module = find_module(opts);
    if (!module.path.empty()) {
        std::printf("module %s\n", module.path.c_str());
        input_digest digest;
        if (digest_module(module.path, digest)) {
            std::printf("module digest %016llx%016llx\n", static_cast<unsigned long long>(digest.value(0)),
                        static_cast<unsigned long long>(digest.value(1)));
        }
    }
    // Flushed first, so that the version lines come out ahead of a message check_module writes to
    // stderr.
    std::fflush(stdout);
    return check_module(opts) ? 0 : exit_unusable;
}

}  // namespace kavren_rate
