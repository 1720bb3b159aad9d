/*
 * Turns a shard plan into text and back, and refuses text that does not check out. Writing builds
 * the head first, because its check goes into the digest of each shard's line, and ends with a
 * check over everything before it. Reading parses the head first too: it gives the shard count and
 * the offset of the first shard line, from which the file's exact size and each line's place
 * follow. The whole-plan reader also verifies the final check and how neighbouring shards join;
 * the single-shard reader relies on the head's check and its line's own.
 */
#include "plan_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "io.h"
#include "stream_digest.h"
#include "temporary_files.h"

namespace kavren_rate {

namespace {

// The first line; its number is the plan's format: "1" plans had the
// hand-made digest, "2" ones a line a shard of any width and no record of
// the CDR file's status, "3" no digest of the header alone.
constexpr char plan_magic[] = "kavren-rate plan 4";
// say_head compares the one character after this prefix with the same character of plan_magic, so
// the prefix must stay the exact start of plan_magic, and the comparison works for one-digit
// formats only.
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
// Labels and spaces take 45 characters, the numbers 10 + 5 * 20 + 2 * 16 = 142. The widths hold
// the largest 32-bit and 64-bit values, so no number widens a line. A change to shard_format needs
// this count redone and the scan in parse_shard_line changed to match.
constexpr std::size_t shard_text_size = 187;   // the line without its check
constexpr std::size_t shard_line_size = 228;   // " check " and two words, and the line end
constexpr std::size_t check_line_size = 40;    // "check ", two words, the line end

using ull = unsigned long long;

// The digests as the plan and its messages show them.
std::string digest_text(const std::uint64_t (&digest)[2]) {
    char text[40];
    std::snprintf(text, sizeof text, "%016" PRIx64 " %016" PRIx64, digest[0], digest[1]);
    return text;
}

void text_digest(const void* bytes, std::size_t size, std::uint64_t (&value)[2]) {
    input_digest digest;
    digest.add(bytes, size);
    value[0] = digest.value(0);
    value[1] = digest.value(1);
}

// The head's check goes in ahead of the line, so a line copied from a plan with another head fails
// its check even when its text is intact.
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
    // parse_head expects these keys in this same order, so a key added or moved here must be so
    // there too, under a new number in plan_magic. No value may hold a line end, as the parser
    // stops a value there.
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
    // The NUL that snprintf adds lands one byte past the line, at into[228], so the buffer needs
    // shard_line_size + 1 bytes. Lines laid side by side must be written in ascending order, or
    // this NUL wipes the first byte of the next line.
    std::snprintf(into + shard_text_size, shard_line_size - shard_text_size + 1, " check %016llx %016llx\n",
                  static_cast<ull>(check[0]), static_cast<ull>(check[1]));
}

// Takes the form digest_text writes: 16 hex digits, a space at index 16, and 16 more digits from
// index 17. On false, `digest` is left as it was.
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
    // Twenty digits can still exceed 64 bits: 18446744073709551616 passes the length test, and
    // only ERANGE tells it from a good number. strtoull does not clear errno on success, so it is
    // cleared first.
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

// `older` stands for any first line with the plan prefix but another format, newer ones included;
// say_head words the message for each case.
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
    // The loop walks this list in step with the text, so a missing, repeated, unknown or misplaced
    // key shows as a mismatch with the key expected there.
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
        // The space after the key is tested too, or "cdrs" would match the start of a "cdrs-named"
        // line.
        if (line.size() < key_size + 1 || line.compare(0, key_size, key) != 0 || line[key_size] != ' ') {
            return head_found::damaged;
        }
        const std::string value(line.substr(key_size + 1));
        const std::string_view k = key;
        // A bounded option is stored even when its value is out of range, but then `good` is false
        // and the head is refused. The plan's fields therefore mean nothing unless the result is
        // head_found::good.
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
            // The fraction must have nine digits, padded with zeros: in 12.000000005 the dot is at
            // 2 and the size is 12, which leaves the 10 characters asked for.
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
            // `at` is still the start of the head-check line, so the digest covers the same bytes
            // as in head_text. The verified value goes back through `check`, because each shard
            // line's own check is built on it.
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
    // sscanf forgives spacing, signs and letter case, so the parsed fields are formatted again and
    // must give back the same 228 bytes. That one comparison settles the padding, the check words
    // and the line end together.
    char again[shard_line_size + 1];
    shard_line(head, s, again);
    if (number != k || std::memcmp(again, line, shard_line_size) != 0) return false;
    // A line with a good check must still lie within the CDR file and the plan's records: of 100
    // records, first 90 with 10 records passes, with 11 it does not.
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
        // With format 4 in use, a plan of format 3 is called older, while 5 or 10 is called
        // another.
        const bool older = version.size() == 1 && version[0] >= '0' && version[0] < plan_magic[stem];
        std::fprintf(stderr,
                     "kavren-rate: %s: a plan of %s kavren-rate (%s); finish it with that version, or plan again "
                     "into a parts folder of its own\n",
                     path.c_str(), older ? "an older" : "another", first.c_str());
        return false;
    }
    return say_damaged(path);
}

std::string plan_file_text(const shard_plan& plan) {
    std::string text = head_text(plan);
    std::uint64_t head[2];
    // The head's check is read back from the head's own text: its last 34 bytes are two 16-digit
    // words, the space between them and the line end, which is left off.
    parse_digest(text.substr(text.size() - 34, 33), head);
    const std::size_t shards_at = text.size();
    // One byte more than the lines need, for the NUL behind the last one. Going up through k lets
    // each line overwrite the NUL of the one before. With 3 shards the lines take 684 bytes, and
    // the resize adds 685.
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

}  // namespace

// The whole text is built before the folder is looked at, so that an existing plan can be compared
// byte for byte. The caller must hold the folder, as nothing here keeps a second writer out
// between that look and the write.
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
        // Only a missing file lets the write go on; after any other failure a plan may be there
        // unseen.
        std::fprintf(stderr, "kavren-rate: %s: cannot read: %s; nothing changed\n", path.c_str(), std::strerror(errno));
        return false;
    }
    if (!write_whole(path, text)) return false;
    // Writing the file does not by itself make its name in the folder outlast a crash; the folder
    // needs a sync of its own.
    if (const int error = fsync_folder(folder.dir.c_str()); error != 0) {
        std::fprintf(stderr, "kavren-rate: %s: cannot make the plan durable: %s\n", folder.dir.c_str(), std::strerror(error));
        return false;
    }
    return true;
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
    // The size must match exactly before any shard line is touched, which keeps the offsets below
    // inside the text. With 3 shards it is the head + 684 + 40 bytes.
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
        // Shards must join without gap or overlap: if shard 0 has first 0, records 8 and bytes 100
        // to 500, shard 1 must have first 8 and begin at 500. A line's own check cannot show this,
        // as it covers one line.
        if (!parse_shard_line(plan, head, shard_count, static_cast<unsigned>(k), text.data() + head_size + k * shard_line_size, s) ||
            (k > 0 && (s.first_record != plan.shards[k - 1].first_record + plan.shards[k - 1].records ||
                       (s.begin != plan.shards[k - 1].end)))) {
            return say_damaged(path);
        }
    }
    return true;
}

bool read_plan_shard(const std::string& parts_dir, int shard, shard_plan& plan) {
    // The head and this shard's line alone: a shard's start does not grow
    // with the plan.
    if (!parts_folder_safe(parts_dir)) return false;
    const std::string path = plan_path(parts_dir);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::fprintf(stderr, "kavren-rate: %s: cannot read the plan: %s\n", path.c_str(), std::strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    // These bytes may run on into the shard lines; parse_head stops after head-check and reports
    // where that is. A head that does not fit comes out as damaged.
    std::string head(std::min<std::uint64_t>(head_limit, static_cast<std::uint64_t>(st.st_size)), '\0');
    const bool head_read = read_at(fd, head.data(), head.size(), 0);
    // Saved at once, because close may change errno before the message is made.
    const int error = errno;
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
    // The size is checked against the whole plan though most of it is not read, so a plan cut
    // short or added to is refused here too.
    if (static_cast<std::uint64_t>(st.st_size) != head_size + shard_count * shard_line_size + check_line_size) {
        close(fd);
        return say_damaged(path);
    }
    // A negative shard becomes a huge unsigned number here and is refused with those past the end.
    if (static_cast<std::uint64_t>(shard) >= shard_count) {
        close(fd);
        std::fprintf(stderr, "kavren-rate: --shard %d: the plan in %s has shards 0 to %llu\n", shard,
                     parts_dir.c_str(), static_cast<ull>(shard_count - 1));
        return false;
    }
    const auto k = static_cast<unsigned>(shard);
    char line[shard_line_size];
    // The fixed width makes the offset a product: shard 2's line starts 456 bytes after the head.
    const bool line_read = read_at(fd, line, sizeof line, head_size + std::uint64_t{k} * shard_line_size);
    const int line_error = errno;
    close(fd);
    if (!line_read) {
        std::fprintf(stderr, "kavren-rate: %s: cannot read the plan: %s\n", path.c_str(), std::strerror(line_error));
        return false;
    }
    // Sized so that the shard keeps its own index; the entries before it are not filled here and
    // must not be taken for shards.
    plan.shards.resize(k + 1);
    if (!parse_shard_line(plan, head_check, shard_count, k, line, plan.shards[k])) return say_damaged(path);
    return true;
}

}  // namespace kavren_rate
