// write-floor: the least this machine takes to write kavren-rate's outputs,
// so that the benchmark can tell how far a run with files is from it. One
// thread a file (the kernel writes a file under its inode's lock, so more
// would queue behind each other), each putting SIZE bytes into its file in
// writes of 1 MiB, the file's space reserved first; and each file made
// durable as kavren-rate makes an output that replaces another: its
// writeback started every 16 MiB, the file synced once written, then its
// folder. "-" is standard output, written in place and not synced, as
// kavren-rate writes a report on standard output without a journal.
//
//   write-floor SIZE PATH [SIZE PATH ...]
//
// The bytes are one buffer's, written again and again: what is measured is
// the copy into the page cache and the disk's work, not making the text.
// Exit status: 0 written, 2 a fault.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t write_size = std::size_t{1} << 20;
constexpr std::uint64_t writeback_stride = std::uint64_t{16} << 20;

struct output {
    const char* path;
    std::uint64_t size;
    int fd = -1;
    const char* failed = nullptr;  // what went wrong, for the main thread to say
    int error = 0;
};

bool fail(output& out, const char* what) {
    out.failed = what;
    out.error = errno;
    return false;
}

std::string folder_of(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<std::size_t>(slash - path));
}

// Runs in a writer thread of its own, one a file.
bool write_file(output& out, const char* bytes) {
    const bool in_place = std::strcmp(out.path, "-") == 0;
    out.fd = in_place ? STDOUT_FILENO : open(out.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out.fd < 0) return fail(out, "open");
    const off_t start = lseek(out.fd, 0, SEEK_CUR);
    // Reserved as kavren-rate reserves, its length unchanged; a file
    // system that cannot reserve is written without (never zeros first,
    // as posix_fallocate would emulate it).
    if (start >= 0 && out.size > 0) fallocate(out.fd, FALLOC_FL_KEEP_SIZE, start, static_cast<off_t>(out.size));
    std::uint64_t written = 0, kicked = 0;
    while (written < out.size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(write_size, out.size - written));
        const ssize_t n = write(out.fd, bytes, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(out, "write");
        written += static_cast<std::uint64_t>(n);
        if (!in_place && written - kicked >= writeback_stride) {
            sync_file_range(out.fd, static_cast<off_t>(kicked), static_cast<off_t>(written - kicked), SYNC_FILE_RANGE_WRITE);
            kicked = written;
        }
    }
    if (in_place) return true;
    if (fsync(out.fd) != 0) return fail(out, "fsync");
    if (close(out.fd) != 0) return fail(out, "close");
    out.fd = -1;
    const int folder = open(folder_of(out.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return fail(out, "open its folder");
    const bool synced = fsync(folder) == 0;
    if (!synced) fail(out, "fsync its folder");
    close(folder);
    return synced;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc % 2 != 1) {
        std::fprintf(stderr, "usage: write-floor SIZE PATH [SIZE PATH ...]\n");
        return 2;
    }
    std::vector<output> outputs;
    for (int i = 1; i + 1 < argc; i += 2) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long size = std::strtoull(argv[i], &end, 10);
        if (errno != 0 || end == argv[i] || *end != '\0') {
            std::fprintf(stderr, "write-floor: %s: not a size in bytes\n", argv[i]);
            return 2;
        }
        outputs.push_back({argv[i + 1], size});
    }
    // Text of a report's shape: lines of 80 bytes.
    static char bytes[write_size];
    for (std::size_t i = 0; i < write_size; ++i) bytes[i] = i % 80 == 79 ? '\n' : static_cast<char>('0' + i % 10);
    std::vector<std::thread> writers;
    for (output& out : outputs) writers.emplace_back([&out] { write_file(out, bytes); });
    for (std::thread& t : writers) t.join();
    int status = 0;
    for (const output& out : outputs) {
        if (out.failed == nullptr) continue;
        std::fprintf(stderr, "write-floor: %s: %s: %s\n", out.path, out.failed, std::strerror(out.error));
        status = 2;
    }
    return status;
}
