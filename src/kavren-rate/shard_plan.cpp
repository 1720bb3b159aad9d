#include "shard_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "io.h"
#include "stream_digest.h"

namespace kavren_rate {

namespace {

// The first line; its number is the plan's format: "1" plans had the
// hand-made digest.
constexpr char plan_magic[] = "kavren-rate plan 2";
constexpr std::size_t plan_magic_stem = sizeof "kavren-rate plan " - 1;

// The plan's text without its last line, which is the digest of the rest.
std::string plan_text(const shard_plan& plan) {
    std::ostringstream out;
    out << plan_magic << '\n'
        << "tariffs " << plan.tariffs_path << '\n'
        << "cdrs " << plan.cdrs_path << '\n'
        << "tariffs-named " << plan.tariffs_named << '\n'
        << "cdrs-named " << plan.cdrs_named << '\n'
        << "cdrs-size " << plan.cdrs_size << '\n'
        << "format " << plan.format << '\n'
        << "delimiter " << plan.delimiter << '\n'
        << "checkpoint " << plan.checkpoint << '\n'
        << "batch " << plan.batch << '\n'
        << "posted " << plan.posted << '\n'
        << "module " << plan.module_path << '\n'
        << "records " << plan.records << '\n'
        << "shards " << plan.shards.size() << '\n';
    if (!plan.shards.empty()) {
        out << "module-digest " << digest_text(plan.shards[0].module_digest) << '\n'
            << "tariffs-digest " << digest_text(plan.shards[0].tariffs_digest) << '\n'
            << "header-end " << plan.shards[0].header_end << '\n';
    }
    for (const cdr_range& s : plan.shards) {
        out << "shard " << s.shard << " first " << s.first_record << " records " << s.records << " bytes " << s.begin
            << ' ' << s.end << " line " << s.first_line << " digest " << digest_text(s.cdrs_digest) << '\n';
    }
    return out.str();
}

std::string check_line(const std::string& text) {
    input_digest digest;
    digest.add_text(text);
    const std::uint64_t value[2] = {digest.value(0), digest.value(1)};
    return "check " + digest_text(value) + "\n";
}

bool read_whole(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    text = bytes.str();
    return true;
}

bool parse_digest(std::istringstream& in, std::uint64_t (&digest)[2]) {
    std::string a, b;
    in >> a >> b;
    if (a.size() != 16 || b.size() != 16) return false;
    digest[0] = std::strtoull(a.c_str(), nullptr, 16);
    digest[1] = std::strtoull(b.c_str(), nullptr, 16);
    return true;
}

// The plan's fields from its text, checked line by line.
bool parse_plan(const std::string& text, shard_plan& plan) {
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || line != plan_magic) return false;
    std::size_t shard_count = 0;
    std::uint64_t module_digest[2] = {}, tariffs_digest[2] = {}, header_end = 0;
    while (std::getline(lines, line)) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) return false;
        const std::string key = line.substr(0, space), value = line.substr(space + 1);
        std::istringstream in(value);
        if (key == "tariffs") plan.tariffs_path = value;
        else if (key == "cdrs") plan.cdrs_path = value;
        else if (key == "tariffs-named") plan.tariffs_named = value;
        else if (key == "cdrs-named") plan.cdrs_named = value;
        else if (key == "cdrs-size") in >> plan.cdrs_size;
        else if (key == "format") plan.format = value;
        else if (key == "delimiter") plan.delimiter = value;
        else if (key == "checkpoint") in >> plan.checkpoint;
        else if (key == "batch") in >> plan.batch;
        else if (key == "posted") in >> plan.posted;
        else if (key == "module") plan.module_path = value;
        else if (key == "records") in >> plan.records;
        else if (key == "shards") in >> shard_count;
        else if (key == "module-digest") { if (!parse_digest(in, module_digest)) return false; }
        else if (key == "tariffs-digest") { if (!parse_digest(in, tariffs_digest)) return false; }
        else if (key == "header-end") in >> header_end;
        else if (key == "shard") {
            cdr_range s;
            std::string first, records, bytes, at_line, digest;
            in >> s.shard >> first >> s.first_record >> records >> s.records >> bytes >> s.begin >> s.end >> at_line >>
                s.first_line >> digest;
            if (first != "first" || records != "records" || bytes != "bytes" || at_line != "line" || digest != "digest" ||
                !parse_digest(in, s.cdrs_digest) || s.shard != plan.shards.size()) {
                return false;
            }
            plan.shards.push_back(s);
        } else if (key == "check") {
            break;
        } else {
            return false;
        }
        if (in.fail()) return false;
    }
    if (plan.shards.size() != shard_count || shard_count == 0 || plan.batch < 1 || plan.batch > 8) return false;
    for (cdr_range& s : plan.shards) {
        s.whole = false;
        s.shards = static_cast<unsigned>(shard_count);
        s.header_end = header_end;
        std::memcpy(s.module_digest, module_digest, sizeof module_digest);
        std::memcpy(s.tariffs_digest, tariffs_digest, sizeof tariffs_digest);
    }
    return true;
}

// Writes the file whole under another name, then renames it: a reader
// never finds half of it. False, with a message.
bool write_whole(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write_all(fd, text.data(), text.size()) != 0 || fsync(fd) != 0 || close(fd) != 0 ||
        rename(temporary.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "kavren-rate: %s: cannot write: %s\n", path.c_str(), std::strerror(errno));
        if (fd >= 0) unlink(temporary.c_str());
        return false;
    }
    return true;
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

bool write_plan(const std::string& parts_dir, const shard_plan& plan) {
    const std::string body = plan_text(plan);
    const std::string text = body + check_line(body);
    if (mkdir(parts_dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "kavren-rate: %s: cannot make the parts folder: %s\n", parts_dir.c_str(), std::strerror(errno));
        return false;
    }
    const std::string path = plan_path(parts_dir);
    if (std::string old; read_whole(path, old)) {
        if (old == text) return true;
        std::fprintf(stderr,
                     "kavren-rate: %s: holds another plan (other inputs, options or shards); "
                     "give each plan a parts folder of its own\n",
                     parts_dir.c_str());
        return false;
    }
    return write_whole(path, text);
}

bool read_plan(const std::string& parts_dir, shard_plan& plan) {
    const std::string path = plan_path(parts_dir);
    std::string text;
    if (!read_whole(path, text)) {
        std::fprintf(stderr, "kavren-rate: %s: cannot read the plan: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    if (text.compare(0, plan_magic_stem, plan_magic, plan_magic_stem) == 0 &&
        text.compare(0, sizeof plan_magic, std::string(plan_magic) + "\n") != 0) {
        // Another format's digests cannot be checked here: only the version
        // that made the plan can rate or merge it.
        const std::string first = text.substr(0, std::min(text.find('\n'), plan_magic_stem + 8));
        const std::string version = first.substr(plan_magic_stem);
        const bool older = version.size() == 1 && version[0] >= '0' && version[0] < plan_magic[plan_magic_stem];
        std::fprintf(stderr,
                     "kavren-rate: %s: a plan of %s kavren-rate (%s); finish it with that version, or plan again "
                     "into a parts folder of its own\n",
                     path.c_str(), older ? "an older" : "another", first.c_str());
        return false;
    }
    const std::size_t last = text.rfind("check ");
    if (last == std::string::npos || text.substr(last) != check_line(text.substr(0, last)) || !parse_plan(text, plan)) {
        std::fprintf(stderr, "kavren-rate: %s: not a plan of this kavren-rate, or damaged\n", path.c_str());
        return false;
    }
    return true;
}

bool plan_shard_options(options& opts) {
    shard_plan plan;
    return read_plan(opts.parts_dir, plan) && shard_options(plan, opts);
}

bool shard_options(const shard_plan& plan, options& opts) {
    if (static_cast<std::size_t>(opts.shard) >= plan.shards.size()) {
        std::fprintf(stderr, "kavren-rate: --shard %d: the plan in %s has shards 0 to %zu\n", opts.shard,
                     opts.parts_dir.c_str(), plan.shards.size() - 1);
        return false;
    }
    const auto k = static_cast<unsigned>(opts.shard);
    opts.tariffs_path = plan.tariffs_path;
    opts.cdrs_path = plan.cdrs_path;
    opts.format = plan.format;
    opts.delimiter = plan.delimiter;
    opts.checkpoint = plan.checkpoint;
    opts.batch = plan.batch;
    opts.posted = plan.posted;
    opts.range = plan.shards[k];
    // The module the plan was made with, unless the shard names a folder
    // (its bytes must be the same all the same).
    if (opts.module_dir.empty()) opts.module_dir = plan.module_path.substr(0, plan.module_path.rfind('/'));
    opts.report_path = part_path(opts.parts_dir, k, "report");
    opts.bills_path = part_path(opts.parts_dir, k, "bills");
    opts.rejects_path = part_path(opts.parts_dir, k, "rejects");
    opts.journal_path = part_path(opts.parts_dir, k, "journal");
    return true;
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
    if (!found) return errno == ENOENT;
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

}  // namespace kavren_rate
