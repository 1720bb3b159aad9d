/*
 * Keeps a shard's input problems as a small text file: a header line with the counts and the walk
 * flag, then each shown message behind its length. Reading reverses the writing field by field, so
 * the two must change together. Removal and the time comparison deal with a file left by an
 * earlier attempt.
 */
#include "shard_problems.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "io.h"
#include "parts_folder.h"
#include "temporary_files.h"

namespace kavren_rate {

bool write_problems(const std::string& parts_dir, unsigned shard, const input_problems& problems, bool walk_ended) {
    std::string text = "problems " + std::to_string(problems.count) + " walk-ended " + (walk_ended ? "1" : "0") +
                       " shown " + std::to_string(problems.shown.size()) + "\n";
    // The length goes first, so a message may hold spaces or line ends: "bad id" is stored as "6
    // bad id".
    for (const std::string& message : problems.shown) text += std::to_string(message.size()) + " " + message + "\n";
    return write_whole(part_path(parts_dir, shard, "problems"), text);
}

bool read_problems(const std::string& parts_dir, unsigned shard, input_problems& problems, bool& walk_ended,
                   bool& found) {
    const std::string path = part_path(parts_dir, shard, "problems");
    std::string text;
    found = read_whole(path, text);
    // No file is a good result: true is returned with `found` false, and `problems` and
    // `walk_ended` stay untouched.
    if (!found && errno != ENOENT) {
        std::fprintf(stderr, "kavren-rate: %s: cannot read: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    if (!found) return true;
    std::istringstream in(text);
    std::string word[3];
    std::size_t count = 0, shown = 0;
    int ended = 0;
    in >> word[0] >> count >> word[1] >> ended >> word[2] >> shown;
    in.get();
    for (std::size_t i = 0; i < shown && in; ++i) {
        std::size_t size = 0;
        in >> size;
        in.get();
        std::string message(size, '\0');
        in.read(message.data(), static_cast<std::streamsize>(size));
        in.get();
        problems.shown.push_back(message);
    }
    // One check covers every read above, since a failed stream stays failed: a file cut short,
    // even by its last line end, ends here.
    if (!in || word[0] != "problems" || word[1] != "walk-ended" || word[2] != "shown") {
        std::fprintf(stderr, "kavren-rate: %s: damaged\n", path.c_str());
        return false;
    }
    problems.count = count;
    walk_ended = ended != 0;
    return true;
}

bool remove_problems(const std::string& parts_dir, unsigned shard) {
    const std::string path = part_path(parts_dir, shard, "problems");
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    std::fprintf(stderr, "kavren-rate: %s: problems an earlier run found, which no longer hold, cannot be removed: %s\n",
                 path.c_str(), std::strerror(errno));
    return false;
}

bool problems_still_hold(const struct stat& problems, const struct stat& journal) {
    // Nanoseconds count only when the seconds are equal: 101 s 0 ns is later than 100 s 900 ns.
    const struct timespec& p = problems.st_mtim;
    const struct timespec& j = journal.st_mtim;
    return p.tv_sec != j.tv_sec ? p.tv_sec > j.tv_sec : p.tv_nsec > j.tv_nsec;
}

}  // namespace kavren_rate
