#include "shard_plan.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>

#include "file_guard.h"
#include "io.h"
#include "stop_signals.h"
#include "stream_digest.h"
#include "temporary_files.h"

namespace kavren_rate {

namespace {

// The first line; its number is the plan's format: "1" plans had the
// hand-made digest, "2" ones a line a shard of any width and no record of
// the CDR file's status, "3" no digest of the header alone.
constexpr char plan_magic[] = "kavren-rate plan 4";
constexpr char plan_magic_prefix[] = "kavren-rate plan ";
// The lines before the shards' hold four paths at most; a head longer than
// this is no plan's.
constexpr std::size_t head_limit = std::size_t{1} << 16;

// A shard's line, of one width whatever its numbers, so that a shard finds
// its own line at a known offset and reads nothing else of the plan. Its
// check word digests the head's check and the line before it, so that a
// line is known to be whole and of this plan without reading the others.
constexpr char shard_format[] =
    "shard %10u first %20llu records %20llu bytes %20llu %20llu line %20llu digest %016llx %016llx";
constexpr std::size_t shard_text_size = 187;   // the line without its check
constexpr std::size_t shard_line_size = 228;   // " check " and two words, and the line end
constexpr std::size_t check_line_size = 40;    // "check ", two words, the line end

using ull = unsigned long long;

void text_digest(const void* bytes, std::size_t size, std::uint64_t (&value)[2]) {
    input_digest digest;
    digest.add(bytes, size);
    value[0] = digest.value(0);
    value[1] = digest.value(1);
}

void line_digest(const std::uint64_t (&head)[2], const char* text, std::uint64_t (&value)[2]) {
    input_digest digest;
    digest.add_number(head[0]);
    digest.add_number(head[1]);
    digest.add(text, shard_text_size);
    value[0] = digest.value(0);
    value[1] = digest.value(1);
}

// The plan's lines before the shards', up to and with the head's check.
std::string head_text(const shard_plan& plan) {
    std::string out;
    const auto line = [&out](const char* key, const std::string& value) {
        out += key;
        out += ' ';
        out += value;
        out += '\n';
    };
    out += plan_magic;
    out += '\n';
    line("tariffs", plan.tariffs_path);
    line("cdrs", plan.cdrs_path);
    line("tariffs-named", plan.tariffs_named);
    line("cdrs-named", plan.cdrs_named);
    line("cdrs-size", std::to_string(plan.cdrs_size));
    line("cdrs-device", std::to_string(plan.cdrs_device));
    line("cdrs-inode", std::to_string(plan.cdrs_inode));
    char modified[48];
    std::snprintf(modified, sizeof modified, "%lld.%09lld", static_cast<long long>(plan.cdrs_modified[0]),
                  static_cast<long long>(plan.cdrs_modified[1]));
    line("cdrs-modified", modified);
    line("format", format_name(plan.rating.format));
    line("delimiter", delimiter_name(plan.rating.delimiter));
    line("checkpoint", std::to_string(plan.rating.checkpoint));
    line("batch", std::to_string(plan.rating.batch));
    line("posted", std::to_string(plan.rating.posted));
    line("module", plan.module_path);
    line("records", std::to_string(plan.records));
    line("shards", std::to_string(plan.shards.size()));
    line("module-digest", digest_text(plan.module_digest));
    line("tariffs-digest", digest_text(plan.tariffs_digest));
    line("header-end", std::to_string(plan.header_end));
    line("header-digest", digest_text(plan.header_digest));
    std::uint64_t check[2];
    text_digest(out.data(), out.size(), check);
    line("head-check", digest_text(check));
    return out;
}

// Shard s's line, `shard_line_size` bytes, into `into`.
void shard_line(const std::uint64_t (&head)[2], const cdr_range& s, char* into) {
    char text[shard_text_size + 1];
    std::snprintf(text, sizeof text, shard_format, s.shard, static_cast<ull>(s.first_record), static_cast<ull>(s.records),
                  static_cast<ull>(s.begin), static_cast<ull>(s.end), static_cast<ull>(s.first_line),
                  static_cast<ull>(s.cdrs_digest[0]), static_cast<ull>(s.cdrs_digest[1]));
    std::uint64_t check[2];
    line_digest(head, text, check);
    std::memcpy(into, text, shard_text_size);
    std::snprintf(into + shard_text_size, shard_line_size - shard_text_size + 1, " check %016llx %016llx\n",
                  static_cast<ull>(check[0]), static_cast<ull>(check[1]));
}

bool parse_digest(const std::string& text, std::uint64_t (&digest)[2]) {
    if (text.size() != 33 || text[16] != ' ') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != 16 && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    digest[0] = std::strtoull(text.c_str(), nullptr, 16);
    digest[1] = std::strtoull(text.c_str() + 17, nullptr, 16);
    return true;
}

bool parse_number(const std::string& text, std::uint64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

enum class head_found { good, damaged, older };

// The head's fields from its text (every line up to and with head-check),
// each known key once, in the order written; the head's own check. The
// number of bytes the head takes goes into `size`.
head_found parse_head(std::string_view text, shard_plan& plan, std::uint64_t& shard_count, std::size_t& size,
                      std::uint64_t (&check)[2]) {
    const std::size_t first_end = text.find('\n');
    if (first_end == std::string_view::npos) return head_found::damaged;
    if (text.substr(0, first_end) != plan_magic) {
        return text.compare(0, sizeof plan_magic_prefix - 1, plan_magic_prefix) == 0 ? head_found::older
                                                                                        : head_found::damaged;
    }
    static const char* const keys[] = {"tariffs",   "cdrs",       "tariffs-named", "cdrs-named",   "cdrs-size",
                                       "cdrs-device", "cdrs-inode", "cdrs-modified", "format",       "delimiter",
                                       "checkpoint", "batch",      "posted",        "module",       "records",
                                       "shards",    "module-digest", "tariffs-digest", "header-end", "header-digest",
                                       "head-check"};
    std::size_t at = first_end + 1;
    std::uint64_t number = 0;
    for (const char* key : keys) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) return head_found::damaged;
        const std::string_view line = text.substr(at, end - at);
        const std::size_t key_size = std::strlen(key);
        if (line.size() < key_size + 1 || line.compare(0, key_size, key) != 0 || line[key_size] != ' ') {
            return head_found::damaged;
        }
        const std::string value(line.substr(key_size + 1));
        const std::string_view k = key;
        bool good = true;
        if (k == "tariffs") plan.tariffs_path = value;
        else if (k == "cdrs") plan.cdrs_path = value;
        else if (k == "tariffs-named") plan.tariffs_named = value;
        else if (k == "cdrs-named") plan.cdrs_named = value;
        else if (k == "cdrs-size") good = parse_number(value, plan.cdrs_size);
        else if (k == "cdrs-device") good = parse_number(value, plan.cdrs_device);
        else if (k == "cdrs-inode") good = parse_number(value, plan.cdrs_inode);
        else if (k == "cdrs-modified") {
            const std::size_t dot = value.find('.');
            std::uint64_t seconds = 0, nanoseconds = 0;
            good = dot != std::string::npos && parse_number(value.substr(0, dot), seconds) &&
                   value.size() - dot == 10 && parse_number(value.substr(dot + 1), nanoseconds);
            plan.cdrs_modified[0] = static_cast<std::int64_t>(seconds);
            plan.cdrs_modified[1] = static_cast<std::int64_t>(nanoseconds);
        } else if (k == "format") {
            good = format_named(value, plan.rating.format);
        } else if (k == "delimiter") {
            good = delimiter_named(value, plan.rating.delimiter);
        } else if (k == "checkpoint") good = parse_number(value, number) && number <= 65535, plan.rating.checkpoint = static_cast<unsigned>(number);
        else if (k == "batch") good = parse_number(value, number) && number >= 1 && number <= 8, plan.rating.batch = static_cast<unsigned>(number);
        else if (k == "posted") good = parse_number(value, number) && number <= 99999999, plan.rating.posted = static_cast<std::uint32_t>(number);
        else if (k == "module") plan.module_path = value;
        else if (k == "records") good = parse_number(value, plan.records);
        else if (k == "shards") good = parse_number(value, shard_count) && shard_count >= 1 && shard_count <= max_shards;
        else if (k == "module-digest") good = parse_digest(value, plan.module_digest);
        else if (k == "tariffs-digest") good = parse_digest(value, plan.tariffs_digest);
        else if (k == "header-end") good = parse_number(value, plan.header_end);
        else if (k == "header-digest") good = parse_digest(value, plan.header_digest);
        else if (k == "head-check") {
            std::uint64_t expected[2];
            text_digest(text.data(), at, expected);
            good = parse_digest(value, check) && check[0] == expected[0] && check[1] == expected[1];
        }
        if (!good) return head_found::damaged;
        at = end + 1;
    }
    size = at;
    return head_found::good;
}

// Shard k's line, checked: its width, its own check against the head's,
// and its fields as they would be written.
bool parse_shard_line(const shard_plan& plan, const std::uint64_t (&head)[2], std::uint64_t shard_count, unsigned k,
                      const char* line, cdr_range& s) {
    ull fields[8];
    unsigned number = 0;
    char text[shard_text_size + 1];
    std::memcpy(text, line, shard_text_size);
    text[shard_text_size] = '\0';
    if (std::sscanf(text, "shard %10u first %20llu records %20llu bytes %20llu %20llu line %20llu digest %16llx %16llx",
                    &number, &fields[0], &fields[1], &fields[2], &fields[3], &fields[4], &fields[5], &fields[6]) != 8) {
        return false;
    }
    s = cdr_range{};
    s.whole = false;
    s.shard = number;
    s.shards = static_cast<unsigned>(shard_count);
    s.first_record = fields[0];
    s.records = fields[1];
    s.begin = fields[2];
    s.end = fields[3];
    s.first_line = fields[4];
    s.cdrs_digest[0] = fields[5];
    s.cdrs_digest[1] = fields[6];
    char again[shard_line_size + 1];
    shard_line(head, s, again);
    if (number != k || std::memcmp(again, line, shard_line_size) != 0) return false;
    if (s.begin > s.end || s.end > plan.cdrs_size || s.first_record + s.records > plan.records) return false;
    s.header_end = plan.header_end;
    std::memcpy(s.header_digest, plan.header_digest, sizeof s.header_digest);
    std::memcpy(s.module_digest, plan.module_digest, sizeof s.module_digest);
    std::memcpy(s.tariffs_digest, plan.tariffs_digest, sizeof s.tariffs_digest);
    s.cdrs_size = plan.cdrs_size;
    s.cdrs_device = plan.cdrs_device;
    s.cdrs_inode = plan.cdrs_inode;
    s.cdrs_modified[0] = plan.cdrs_modified[0];
    s.cdrs_modified[1] = plan.cdrs_modified[1];
    return true;
}

bool say_damaged(const std::string& path) {
    std::fprintf(stderr, "kavren-rate: %s: not a plan of this kavren-rate, or damaged\n", path.c_str());
    return false;
}

bool say_head(head_found found, const std::string& path, std::string_view text) {
    if (found == head_found::older) {
        // Another format's digests and lines cannot be checked here: only
        // the version that made the plan can rate or merge it.
        constexpr std::size_t stem = sizeof plan_magic_prefix - 1;
        const std::string first(text.substr(0, std::min(text.find('\n'), stem + 8)));
        const std::string version = first.substr(stem);
        const bool older = version.size() == 1 && version[0] >= '0' && version[0] < plan_magic[stem];
        std::fprintf(stderr,
                     "kavren-rate: %s: a plan of %s kavren-rate (%s); finish it with that version, or plan again "
                     "into a parts folder of its own\n",
                     path.c_str(), older ? "an older" : "another", first.c_str());
        return false;
    }
    return say_damaged(path);
}

// A parts folder holds files by names anyone can guess, which kavren-rate
// opens, writes and removes: one that others may write must be the user's
// own and sticky, so that no one else can take a name there away or put a
// file of their own in its place. Their links and other files planted at
// its names are refused as each is opened. False, with a message.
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

// A file of the parts folder, read whole, never through a link.
bool read_whole(const std::string& path, std::string& text) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    bool good = fstat(fd, &st) == 0;
    if (good) {
        text.resize(static_cast<std::size_t>(st.st_size));
        good = read_at(fd, text.data(), text.size(), 0);
        if (good) {  // nothing past the size it had
            char more;
            good = pread(fd, &more, 1, st.st_size) == 0;
            if (!good) errno = EAGAIN;
        }
    }
    const int error = errno;
    close(fd);
    errno = error;
    return good;
}

// Writes the file whole under a name of its own in the folder, then
// renames it into place: a reader never finds half of it, and two writers
// never write into one file. Its mode is 0644 less the umask, as every
// output's.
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

bool sync_folder(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = fd >= 0 && fsync(fd) == 0;
    const int error = errno;
    if (fd >= 0) close(fd);
    if (!synced) std::fprintf(stderr, "kavren-rate: %s: cannot make the plan durable: %s\n", dir.c_str(), std::strerror(error));
    return synced;
}

}  // namespace

std::string plan_path(const std::string& parts_dir) { return parts_dir + "/plan"; }

std::string part_name(unsigned shard, const char* kind) { return "shard-" + std::to_string(shard) + "." + kind; }

std::string part_path(const std::string& parts_dir, unsigned shard, const char* kind) {
    return parts_dir + "/" + part_name(shard, kind);
}

std::string digest_text(const std::uint64_t (&digest)[2]) {
    char text[40];
    std::snprintf(text, sizeof text, "%016" PRIx64 " %016" PRIx64, digest[0], digest[1]);
    return text;
}

std::string plan_file_text(const shard_plan& plan) {
    std::string text = head_text(plan);
    std::uint64_t head[2];
    parse_digest(text.substr(text.size() - 34, 33), head);
    const std::size_t shards_at = text.size();
    text.resize(shards_at + plan.shards.size() * shard_line_size + 1);
    for (std::size_t k = 0; k < plan.shards.size(); ++k) {
        shard_line(head, plan.shards[k], text.data() + shards_at + k * shard_line_size);
    }
    text.pop_back();  // the NUL the last line's formatting left
    std::uint64_t check[2];
    text_digest(text.data(), text.size(), check);
    text += "check " + digest_text(check) + "\n";
    return text;
}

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

bool write_plan(const parts_folder& folder, const shard_plan& plan, bool& same) {
    same = false;
    const std::string text = plan_file_text(plan);
    const std::string path = plan_path(folder.dir);
    if (std::string old; read_whole(path, old)) {
        if (old == text) {
            same = true;
            return true;
        }
        std::fprintf(stderr,
                     "kavren-rate: %s: holds another plan (other inputs, options or shards); "
                     "give each plan a parts folder of its own; nothing changed\n",
                     folder.dir.c_str());
        return false;
    } else if (errno != ENOENT) {
        std::fprintf(stderr, "kavren-rate: %s: cannot read: %s; nothing changed\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return write_whole(path, text) && sync_folder(folder.dir);
}

bool read_plan(const std::string& parts_dir, shard_plan& plan) {
    if (!parts_folder_safe(parts_dir)) return false;
    const std::string path = plan_path(parts_dir);
    std::string text;
    if (!read_whole(path, text)) {
        std::fprintf(stderr, "kavren-rate: %s: cannot read the plan: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::uint64_t shard_count = 0, head[2];
    std::size_t head_size = 0;
    const head_found found = parse_head(text, plan, shard_count, head_size, head);
    if (found != head_found::good) return say_head(found, path, text);
    if (text.size() != head_size + shard_count * shard_line_size + check_line_size) return say_damaged(path);
    const std::size_t check_at = text.size() - check_line_size;
    std::uint64_t check[2], expected[2];
    text_digest(text.data(), check_at, expected);
    if (text.compare(check_at, 6, "check ") != 0 || text.back() != '\n' ||
        !parse_digest(text.substr(check_at + 6, 33), check) || check[0] != expected[0] || check[1] != expected[1]) {
        return say_damaged(path);
    }
    plan.shards.resize(shard_count);
    for (std::uint64_t k = 0; k < shard_count; ++k) {
        cdr_range& s = plan.shards[k];
        if (!parse_shard_line(plan, head, shard_count, static_cast<unsigned>(k), text.data() + head_size + k * shard_line_size, s) ||
            (k > 0 && (s.first_record != plan.shards[k - 1].first_record + plan.shards[k - 1].records ||
                       (s.begin != plan.shards[k - 1].end)))) {
            return say_damaged(path);
        }
    }
    return true;
}

bool shard_options(const shard_plan& plan, options& opts) {
    if (opts.shard < 0 || static_cast<std::size_t>(opts.shard) >= plan.shards.size()) {
        std::fprintf(stderr, "kavren-rate: --shard %d: the plan in %s has shards 0 to %zu\n", opts.shard,
                     opts.parts_dir.c_str(), plan.shards.size() - 1);
        return false;
    }
    const auto k = static_cast<unsigned>(opts.shard);
    opts.tariffs_path = plan.tariffs_path;
    opts.cdrs_path = plan.cdrs_path;
    opts.rating = plan.rating;
    opts.range = plan.shards[k];
    // The module the plan was made with, by its absolute path, unless the
    // shard names a folder (its bytes must be the same all the same).
    if (opts.module_dir.empty()) opts.planned_module = plan.module_path;
    opts.report_path = part_path(opts.parts_dir, k, "report");
    opts.bills_path = part_path(opts.parts_dir, k, "bills");
    opts.rejects_path = part_path(opts.parts_dir, k, "rejects");
    opts.journal_path = part_path(opts.parts_dir, k, "journal");
    return true;
}

bool plan_shard_options(options& opts) {
    // The head and this shard's line alone: a shard's start does not grow
    // with the plan.
    if (!parts_folder_safe(opts.parts_dir)) return false;
    const std::string path = plan_path(opts.parts_dir);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::fprintf(stderr, "kavren-rate: %s: cannot read the plan: %s\n", path.c_str(), std::strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    std::string head(std::min<std::uint64_t>(head_limit, static_cast<std::uint64_t>(st.st_size)), '\0');
    const bool head_read = read_at(fd, head.data(), head.size(), 0);
    const int error = errno;
    shard_plan plan;
    std::uint64_t shard_count = 0, head_check[2];
    std::size_t head_size = 0;
    if (!head_read) {
        close(fd);
        std::fprintf(stderr, "kavren-rate: %s: cannot read the plan: %s\n", path.c_str(), std::strerror(error));
        return false;
    }
    const head_found found = parse_head(head, plan, shard_count, head_size, head_check);
    if (found != head_found::good) {
        close(fd);
        return say_head(found, path, head);
    }
    if (static_cast<std::uint64_t>(st.st_size) != head_size + shard_count * shard_line_size + check_line_size) {
        close(fd);
        return say_damaged(path);
    }
    if (static_cast<std::uint64_t>(opts.shard) >= shard_count) {
        close(fd);
        std::fprintf(stderr, "kavren-rate: --shard %d: the plan in %s has shards 0 to %llu\n", opts.shard,
                     opts.parts_dir.c_str(), static_cast<ull>(shard_count - 1));
        return false;
    }
    const auto k = static_cast<unsigned>(opts.shard);
    char line[shard_line_size];
    const bool line_read = read_at(fd, line, sizeof line, head_size + std::uint64_t{k} * shard_line_size);
    const int line_error = errno;
    close(fd);
    if (!line_read) {
        std::fprintf(stderr, "kavren-rate: %s: cannot read the plan: %s\n", path.c_str(), std::strerror(line_error));
        return false;
    }
    plan.shards.resize(k + 1);
    if (!parse_shard_line(plan, head_check, shard_count, k, line, plan.shards[k])) return say_damaged(path);
    return shard_options(plan, opts);
}

bool cdrs_as_planned(const cdr_range& planned, const std::string& path, const std::string& parts_dir,
                     const struct stat& now, const char* outcome) {
    char how[160] = "";
    if (static_cast<std::uint64_t>(now.st_size) != planned.cdrs_size) {
        std::snprintf(how, sizeof how, "its size: planned %llu, now %llu", static_cast<ull>(planned.cdrs_size),
                      static_cast<ull>(now.st_size));
    } else if (static_cast<std::uint64_t>(now.st_ino) != planned.cdrs_inode) {
        std::snprintf(how, sizeof how, "another file by that name: inode planned %llu, now %llu",
                      static_cast<ull>(planned.cdrs_inode), static_cast<ull>(now.st_ino));
    } else if (now.st_mtim.tv_sec != planned.cdrs_modified[0] || now.st_mtim.tv_nsec != planned.cdrs_modified[1]) {
        std::snprintf(how, sizeof how, "its last write: planned %lld.%09lld, now %lld.%09lld",
                      static_cast<long long>(planned.cdrs_modified[0]), static_cast<long long>(planned.cdrs_modified[1]),
                      static_cast<long long>(now.st_mtim.tv_sec), static_cast<long long>(now.st_mtim.tv_nsec));
    } else {
        return true;
    }
    std::fprintf(stderr, "kavren-rate: %s: changed since the plan in %s was made (%s); make the plan again; %s\n",
                 path.c_str(), parts_dir.c_str(), how, outcome);
    return false;
}

bool write_problems(const std::string& parts_dir, unsigned shard, const input_problems& problems, bool walk_ended) {
    std::string text = "problems " + std::to_string(problems.count) + " walk-ended " + (walk_ended ? "1" : "0") +
                       " shown " + std::to_string(problems.shown.size()) + "\n";
    for (const std::string& message : problems.shown) text += std::to_string(message.size()) + " " + message + "\n";
    return write_whole(part_path(parts_dir, shard, "problems"), text);
}

bool read_problems(const std::string& parts_dir, unsigned shard, input_problems& problems, bool& walk_ended,
                   bool& found) {
    const std::string path = part_path(parts_dir, shard, "problems");
    std::string text;
    found = read_whole(path, text);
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
    if (!in || word[0] != "problems" || word[1] != "walk-ended" || word[2] != "shown") {
        std::fprintf(stderr, "kavren-rate: %s: damaged\n", path.c_str());
        return false;
    }
    problems.count = count;
    walk_ended = ended != 0;
    return true;
}

std::string array_list(const std::vector<unsigned>& shards) {
    std::string list;
    for (std::size_t i = 0; i < shards.size();) {
        std::size_t j = i;
        while (j + 1 < shards.size() && shards[j + 1] == shards[j] + 1) ++j;
        if (!list.empty()) list += ',';
        list += std::to_string(shards[i]);
        if (j > i) list += '-' + std::to_string(shards[j]);
        i = j + 1;
    }
    return list;
}

bool remove_problems(const std::string& parts_dir, unsigned shard) {
    const std::string path = part_path(parts_dir, shard, "problems");
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    std::fprintf(stderr, "kavren-rate: %s: problems an earlier run found, which no longer hold, cannot be removed: %s\n",
                 path.c_str(), std::strerror(errno));
    return false;
}

bool problems_still_hold(const struct stat& problems, const struct stat& journal) {
    const struct timespec& p = problems.st_mtim;
    const struct timespec& j = journal.st_mtim;
    return p.tv_sec != j.tv_sec ? p.tv_sec > j.tv_sec : p.tv_nsec > j.tv_nsec;
}

}  // namespace kavren_rate
