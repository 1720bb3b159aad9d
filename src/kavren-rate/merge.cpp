#include "merge.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cdr_identity.h"
#include "closing_line.h"
#include "console.h"
#include "file_guard.h"
#include "io.h"
#include "journal.h"
#include "ordered_writer.h"
#include "record_facts.h"
#include "replaced_outputs.h"
#include "run_binding.h"
#include "shard_plan.h"
#include "shard_problems.h"
#include "shared/fixed_digits.h"
#include "shared/shared_block.h"
#include "slurm_array.h"
#include "stop_signals.h"
#include "stream_digest.h"
#include "temporary_files.h"

namespace kavren_rate {

namespace {

enum class shard_state { finished, problems, running, unfinished };

// The parts a shard leaves, in the order of the merge's outputs.
constexpr const char* part_kinds[] = {"report", "bills", "rejects"};
constexpr std::size_t kind_count = 3;

struct shard_found {
    shard_state state = shard_state::unfinished;
    run_point last;
    input_problems problems;
    bool walk_ended = false;
};

// What shard `opts.shard` left: a finished journal of this plan, problems
// with the input that still hold, or neither; or a run of it holds its
// journal. Problems older than the
// shard's journal were found by an attempt before the one that wrote it,
// which read the part again: they no longer hold. False, with a message,
// when it left something the merge must not take: a journal of another
// run, or a problems file that is damaged.
bool find_shard(const options& opts, shard_found& found) {
    const auto k = static_cast<unsigned>(opts.shard);
    struct stat problems_status;
    const std::string problems_path = part_path(opts.parts_dir, k, "problems");
    const bool problems_there = lstat(problems_path.c_str(), &problems_status) == 0;
    journal j;
    j.path = opts.journal_path.c_str();
    j.fd = open(j.path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat journal_status;
    if (j.fd < 0 && errno != ENOENT) {
        std::fprintf(stderr, "kavren-rate: %s: cannot open the journal: %s\n", j.path, std::strerror(errno));
        return false;
    }
    if (j.fd >= 0 && fstat(j.fd, &journal_status) != 0) {
        std::fprintf(stderr, "kavren-rate: %s: cannot open the journal: %s\n", j.path, std::strerror(errno));
        close(j.fd);
        return false;
    }
    // A shard that runs holds its journal locked for its life, whatever
    // problems an earlier run of it found. The probe's shared lock is
    // held only while the journal is read; a shard that starts meanwhile
    // waits for it (lock_files), never fails.
    if (j.fd >= 0 && flock(j.fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        close(j.fd);
        found.state = shard_state::running;
        return true;
    }
    if (problems_there && (j.fd < 0 || problems_still_hold(problems_status, journal_status))) {
        if (j.fd >= 0) close(j.fd);
        bool found_file = false;
        if (!read_problems(opts.parts_dir, k, found.problems, found.walk_ended, found_file)) return false;
        // Gone meanwhile: a rerun found the part without problems.
        found.state = found_file ? shard_state::problems : shard_state::unfinished;
        return true;
    }
    if (j.fd < 0) return true;
    run_binding binding;
    bind_planned_shard(opts, binding);
    const journal_state state = open_journal(j, binding);
    if (j.fd >= 0) close(j.fd);
    if (state == journal_state::unusable) return false;
    if (state != journal_state::finished) return true;
    found.last = j.last;
    found.state = shard_state::finished;
    return true;
}

// The problems of the shards, as one run over the whole file reports them:
// the first shown ones in file order, then the count; a CSV error ends
// the walk, so nothing after it counts.
// The shards name the inputs by the plan's absolute paths; one run by the
// names it was given.
void report_problems(const shard_plan& plan, const std::vector<shard_found>& found) {
    input_problems all;
    const std::pair<std::string, std::string> names[] = {{plan.tariffs_path + ":", plan.tariffs_named + ":"},
                                                         {plan.cdrs_path + ":", plan.cdrs_named + ":"}};
    for (const shard_found& f : found) {
        if (f.state != shard_state::problems) continue;
        for (std::string message : f.problems.shown) {
            for (const auto& [path, named] : names) {
                if (message.compare(0, path.size(), path) == 0) {
                    message.replace(0, path.size(), named);
                    break;
                }
            }
            if (all.shown.size() < input_problems::shown_limit) all.shown.push_back(message);
        }
        all.count += f.problems.count;
        if (f.walk_ended) break;
    }
    for (const std::string& message : all.shown) std::fprintf(stderr, "%s\n", message.c_str());
    std::fprintf(stderr, "kavren-rate: %zu problem%s in the input; nothing rated\n", all.count, all.count == 1 ? "" : "s");
}

// A part as its finished journal binds it, and what checking it found.
struct part_check {
    std::string path;
    unsigned shard = 0;
    std::uint64_t length = 0;
    std::uint64_t digest[2] = {0, 0};
    enum verdict { unchecked, good, other_length, other_bytes, unreadable };
    verdict outcome = unchecked;  // under the merge's mutex
    int error = 0;
    struct stat status {};  // as checked: the copy takes the same file
};

// Reads the part whole, at offsets (so that the page cache then serves the
// copy), and compares its length and digest with the journal's. Runs in a
// checking thread.
part_check::verdict check_part(part_check& p) {
    const int fd = open(p.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0 || fstat(fd, &p.status) != 0) {
        p.error = errno;
        if (fd >= 0) close(fd);
        return part_check::unreadable;
    }
    if (!S_ISREG(p.status.st_mode) || static_cast<std::uint64_t>(p.status.st_size) != p.length) {
        close(fd);
        return part_check::other_length;
    }
    input_digest digest;
    const bool read_whole = digest_file(fd, p.length, digest);
    p.error = errno;
    close(fd);
    if (!read_whole) return p.error != 0 ? part_check::unreadable : part_check::other_length;
    return digest.value(0) == p.digest[0] && digest.value(1) == p.digest[1] ? part_check::good : part_check::other_bytes;
}

// Where an output's bytes stand: written up to `at`, their writeback
// started up to `kicked` (a new regular file's alone: `write_back`).
struct copy_point {
    bool write_back = false;
    std::uint64_t at = 0;
    std::uint64_t kicked = 0;
};

constexpr std::uint64_t writeback_stride = std::uint64_t{16} << 20;

// The bytes a copying thread moves at a time.
constexpr std::size_t copy_block = std::size_t{1} << 20;

// Appends the whole of the checked part to `to`, through the thread's own
// `block`, digesting each block as it is written, starting the writeback of
// each 16 MiB written, so that the last sync has little left. The merge
// vouches for the bytes it wrote, not for those its check read before: a
// part changed since (its last write put back, or through a shared mapping,
// which on tmpfs moves no last write) is refused here. False, with `why`
// (the message) set. Runs in a copying thread.
bool append_part(int to, const std::string& to_name, const part_check& part, char* block, copy_point& point,
                 std::string& why) {
    const int fd = open(part.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        why = part.path + ": cannot read: " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    const auto changed = [&part, &why, fd]() {
        why = part.path + ": changed while the merge copied it: not as shard " + std::to_string(part.shard) +
              "'s finished journal left it; remove the shard's files and rate it again";
        close(fd);
        return false;
    };
    if (st.st_dev != part.status.st_dev || st.st_ino != part.status.st_ino || st.st_size != part.status.st_size ||
        st.st_mtim.tv_sec != part.status.st_mtim.tv_sec || st.st_mtim.tv_nsec != part.status.st_mtim.tv_nsec) {
        return changed();
    }
    input_digest copied;
    for (std::uint64_t at = 0; at < part.length;) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(part.length - at, copy_block));
        errno = 0;
        if (!read_at(fd, block, size, at)) {
            if (errno == 0) return changed();  // the part shrank meanwhile
            why = part.path + ": cannot read: " + std::strerror(errno);
            close(fd);
            return false;
        }
        copied.add(block, size);
        if (const int error = write_all(to, block, size); error != 0) {
            why = to_name + ": cannot write: " + std::strerror(error);
            close(fd);
            return false;
        }
        at += size;
        point.at += size;
        if (point.write_back && point.at - point.kicked >= writeback_stride) {
            sync_file_range(to, static_cast<off_t>(point.kicked), static_cast<off_t>(point.at - point.kicked),
                            SYNC_FILE_RANGE_WRITE);
            point.kicked = point.at;
        }
    }
    if (copied.value(0) != part.digest[0] || copied.value(1) != part.digest[1]) return changed();
    close(fd);
    return true;
}

// An output as the merge writes it. A regular file is written whole under
// a name of its own in the same folder and renamed into place once all
// three are whole and on disk, so that a merge that fails leaves the file
// as it was; a device or a FIFO is written as it is.
struct merged_output {
    guarded_file* guard = nullptr;
    std::string final_path;  // the regular file the name leads to
    bool in_place = true;    // a device or a FIFO, written as it is
    temporary_file temporary;
    int fd = -1;
    bool renamed = false;
    std::string why;  // what failed, from its copying thread
    const std::string& named() const { return in_place ? shown_path : final_path; }
    std::string shown_path;
};

bool cannot_write(const std::string& path) {
    std::fprintf(stderr, "kavren-rate: %s: cannot write: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

// Opens where the output's bytes go: for a regular file, a new file beside
// the one its name leads to (links followed, so that a link named on the
// command line keeps leading there), with that file's mode and owner.
bool open_output(merged_output& o) {
    guarded_file& f = *o.guard;
    o.shown_path = f.path;
    if (!S_ISREG(f.status.st_mode)) {
        o.fd = f.fd;
        return true;
    }
    if (!open_beside(f.path, f.status, "merging", "the merge", o.final_path, o.temporary)) return false;
    o.in_place = false;
    o.fd = o.temporary.fd;
    return true;
}

// A merge that fails leaves nothing that looks finished: its own files
// removed, the outputs it made removed, and a report it replaced already
// removed too, as the files beside it may be of this merge.
void undo_outputs(std::vector<merged_output>& outputs) {
    for (std::size_t o = 0; o < outputs.size(); ++o) {
        merged_output& out = outputs[o];
        if (out.guard == nullptr) continue;
        out.fd = -1;  // the temporary's, or the guard's
        remove_temporary(out.temporary);
        if (out.renamed && (out.guard->created || o == 0)) unlink(out.final_path.c_str());
        if (out.guard->created && !out.renamed) unlink(out.final_path.empty() ? out.guard->path : out.final_path.c_str());
        out.guard->created = false;
        if (out.guard->fd >= 0) close(out.guard->fd);
        out.guard->fd = -1;
    }
}

// The parts checked by threads that take them in file order, while a
// thread for each output copies its parts in order, each once it is
// checked, into the output's own new file (which no one reads until it is
// renamed into place), digesting what it copies and starting its writeback
// as it goes. Nothing reaches an output's name unless every part is as its
// journal left it, both when it was checked and as it was copied.
struct merge_work {
    std::vector<part_check>& parts;
    std::vector<merged_output>& outputs;
    unsigned shards;
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    std::condition_variable checked;
    bool failed = false;  // under `lock`: every thread stops
};

// The least of the parts' bytes worth a checking thread of its own.
constexpr std::uint64_t bytes_a_checker = std::uint64_t{4} << 20;

// Runs in a checking thread.
void check_parts(merge_work& w) {
    for (std::size_t i; (i = w.next.fetch_add(1)) < w.parts.size();) {
        {
            const std::lock_guard<std::mutex> held(w.lock);
            if (w.failed) return;
        }
        const part_check::verdict outcome = check_part(w.parts[i]);
        {
            const std::lock_guard<std::mutex> held(w.lock);
            w.parts[i].outcome = outcome;
            w.failed = w.failed || outcome != part_check::good;
        }
        w.checked.notify_all();
    }
}

// Runs in a copying thread: output `o`'s parts, in order.
void copy_parts(merge_work& w, std::size_t o) {
    merged_output& out = w.outputs[o];
    copy_point point;
    point.write_back = !out.in_place;
    std::vector<char> block(copy_block);
    for (unsigned k = 0; k < w.shards; ++k) {
        const part_check& part = w.parts[std::size_t{k} * kind_count + o];
        {
            std::unique_lock<std::mutex> held(w.lock);
            w.checked.wait(held, [&w, &part]() { return w.failed || part.outcome != part_check::unchecked; });
            if (w.failed) return;
        }
        if (!append_part(out.fd, out.named(), part, block.data(), point, out.why)) break;
    }
    if (out.why.empty() && !out.in_place && o != 0 && fdatasync(out.fd) != 0) {
        out.why = out.final_path + ": cannot write: " + std::strerror(errno);
    }
    if (out.why.empty()) return;
    {
        const std::lock_guard<std::mutex> held(w.lock);
        w.failed = true;
    }
    w.checked.notify_all();
}

// Checks every part and writes the outputs: the report's body, the bills,
// the rejects, each on disk, then the closing line at the report's end;
// then each file renamed into place, the report last, and their folders
// made durable. False, with a message, when any step fails; nothing is
// then left that looks finished.
bool check_and_write(std::vector<part_check>& parts, std::vector<merged_output>& outputs, unsigned shards,
                     const char* closing, std::size_t closing_size) {
    for (merged_output& out : outputs) {
        if (out.guard != nullptr && !open_output(out)) return false;
    }
    merge_work w{parts, outputs, shards, {0}, {}, {}, false};
    std::uint64_t bytes = 0;
    for (const part_check& p : parts) bytes += p.length;
    // A thread a CPU, but none for less than bytes_a_checker of parts.
    const std::uint64_t cpus = std::max(1u, std::thread::hardware_concurrency());
    const auto checkers = static_cast<std::size_t>(
        std::max<std::uint64_t>(1, std::min({cpus, std::uint64_t{parts.size()}, bytes / bytes_a_checker + 1})));
    std::vector<std::thread> threads;
    bool started = true;
    try {
        for (std::size_t o = 0; o < outputs.size(); ++o) {
            if (outputs[o].guard != nullptr) threads.emplace_back(copy_parts, std::ref(w), o);
        }
        for (std::size_t t = 1; t < checkers; ++t) threads.emplace_back(check_parts, std::ref(w));
    } catch (const std::system_error&) {
        // Fewer checking threads do the same work; a copier is a must.
        if (threads.size() < outputs.size()) {
            started = false;
            const std::lock_guard<std::mutex> held(w.lock);
            w.failed = true;
        }
        w.checked.notify_all();
    }
    if (started) check_parts(w);
    for (std::thread& t : threads) t.join();
    if (!started) {
        std::fprintf(stderr, "kavren-rate: merge: cannot start a thread: %s\n", std::strerror(EAGAIN));
        return false;
    }
    // The first part in file order that is not as its journal left it.
    for (const part_check& p : parts) {
        if (p.outcome == part_check::good || p.outcome == part_check::unchecked) continue;
        if (p.outcome == part_check::unreadable) {
            std::fprintf(stderr, "kavren-rate: %s: cannot read: %s\n", p.path.c_str(), std::strerror(p.error));
        } else {
            std::fprintf(stderr,
                         "kavren-rate: %s: not as shard %u's finished journal left it (%llu bytes%s); "
                         "remove the shard's files and rate it again\n",
                         p.path.c_str(), p.shard, static_cast<unsigned long long>(p.length),
                         p.outcome == part_check::other_bytes ? ", other bytes" : "");
        }
        return false;
    }
    for (const merged_output& out : outputs) {
        if (out.why.empty()) continue;
        std::fprintf(stderr, "kavren-rate: %s\n", out.why.c_str());
        return false;
    }

    // Only once the bills and rejects are whole and on disk.
    merged_output& report = outputs[0];
    if (report.guard != nullptr) {
        if (const int error = write_all(report.fd, closing, closing_size); error != 0) {
            errno = error;
            return cannot_write(report.named());
        }
        if (!report.in_place && fdatasync(report.fd) != 0) return cannot_write(report.named());
    }
    // From the first file that changes to the last rename, a stop waits:
    // it finds the merge's files all in place, or all as they were (the
    // caller lets it through once it has undone a failure).
    hold_stop_signals();
    // A report that a failed rename of the bills or rejects would leave
    // beside them as it was, looking finished, is out of the way first.
    const bool others = (outputs[1].guard != nullptr && !outputs[1].in_place) ||
                        (outputs[2].guard != nullptr && !outputs[2].in_place);
    if (report.guard != nullptr && !report.in_place && !report.guard->created && others) {
        if (unlink(report.final_path.c_str()) != 0 && errno != ENOENT) return cannot_write(report.final_path);
        report.guard->created = true;  // gone: a failure from here leaves none
        if (!sync_folder(folder_of(report.final_path))) return false;
    }
    std::vector<std::string> folders;
    for (const std::size_t o : {std::size_t{1}, std::size_t{2}, std::size_t{0}}) {
        merged_output& out = outputs[o];
        if (out.guard == nullptr || out.in_place) continue;
        out.fd = -1;
        if (!rename_temporary(out.temporary, out.final_path)) return cannot_write(out.final_path);
        out.renamed = true;
        const std::string folder = folder_of(out.final_path);
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    for (const std::string& folder : folders) {
        if (!sync_folder(folder)) return false;
    }
    return true;
}

}  // namespace

int merge(const merge_options& opts) {
    // The plan, read once for every shard.
    shard_plan plan;
    if (!read_plan(opts.parts_dir, plan)) return exit_unusable;
    // The shards rated the file the plan walked; one of another size, inode
    // or last write now is not the file the merged outputs would be of.
    if (struct stat st; stat(plan.cdrs_path.c_str(), &st) != 0) {
        std::fprintf(stderr, "kavren-rate: %s: cannot be found as the plan in %s found it: %s; nothing written\n",
                     plan.cdrs_path.c_str(), opts.parts_dir.c_str(), std::strerror(errno));
        return exit_unusable;
    } else if (!cdrs_as_planned(plan.shards[0], plan.cdrs_path, opts.parts_dir, st, "nothing written")) {
        return exit_unusable;
    }
    const auto shards = static_cast<unsigned>(plan.shards.size());
    std::vector<shard_found> found(shards);
    std::vector<unsigned> again, running;
    std::vector<options> shard_opts(shards);
    bool problems = false;
    for (unsigned k = 0; k < shards; ++k) {
        shard_opts[k].parts_dir = opts.parts_dir;
        shard_opts[k].shard = static_cast<int>(k);
        if (!shard_options(plan, shard_opts[k]) || !find_shard(shard_opts[k], found[k])) return exit_unusable;
        if (found[k].state == shard_state::unfinished) again.push_back(k);
        if (found[k].state == shard_state::running) running.push_back(k);
        problems = problems || found[k].state == shard_state::problems;
    }
    // Shards that run are waited for, not submitted again; the line that
    // ends in --array= names only those to submit.
    if (!running.empty()) {
        std::fprintf(stderr, "kavren-rate: %s: %zu of %u shards still running: %s\n", opts.parts_dir.c_str(),
                     running.size(), shards, array_list(running).c_str());
    }
    if (!again.empty()) {
        const std::string list = array_list(again);
        std::fprintf(stderr, "kavren-rate: %s: shard%s %s of %u not finished; rate %s again: --array=%s\n",
                     opts.parts_dir.c_str(), again.size() == 1 ? "" : "s", list.c_str(), shards,
                     again.size() == 1 ? "it" : "them", list.c_str());
    }
    if (!running.empty() || !again.empty()) return exit_unusable;
    if (problems) {
        report_problems(plan, found);
        return exit_unusable;
    }

    // The whole file's counts, as one run ends with them.
    run_point sum;
    for (const shard_found& f : found) {
        sum.records_done += f.last.records_done;
        sum.billed += f.last.billed;
        sum.failed += f.last.failed;
        sum.calls += f.last.calls;
        sum.long_durations += f.last.long_durations;
        sum.unmatched_ids += f.last.unmatched_ids;
    }
    const std::uint32_t posted = kavren::posted_count_after(plan.rating.posted, sum.billed);
    char closing[closing_line_room];
    const std::size_t closing_size = format_closing_line(
        closing, {.read = sum.records_done, .billed = sum.billed, .failed = sum.failed, .calls = sum.calls, .posted_count = posted});
    const int status = sum.failed == 0 ? exit_all_billed : exit_some_failed;

    // Each part as its shard's finished journal bound it, by length and
    // digest: with output files they are what is written, without them
    // they are the outputs the closing line vouches for.
    std::vector<part_check> parts(std::size_t{shards} * kind_count);
    for (unsigned k = 0; k < shards; ++k) {
        const run_point& last = found[k].last;
        const std::string* paths[kind_count] = {&shard_opts[k].report_path, &shard_opts[k].bills_path,
                                                &shard_opts[k].rejects_path};
        const std::uint64_t lengths[kind_count] = {last.report_length, last.bills_length, last.rejects_length};
        const std::uint64_t* digests[kind_count] = {last.report_digest, last.bills_digest, last.rejects_digest};
        for (std::size_t i = 0; i < kind_count; ++i) {
            part_check& p = parts[k * kind_count + i];
            p.path = *paths[i];
            p.shard = k;
            p.length = lengths[i];
            p.digest[0] = digests[i][0];
            p.digest[1] = digests[i][1];
        }
    }
    shard_opts.clear();

    // The outputs, guarded as a run's are: none may be an input, a part,
    // the plan or another output.
    std::vector<std::string> journals(shards);
    for (unsigned k = 0; k < shards; ++k) journals[k] = part_path(opts.parts_dir, k, "journal");
    const std::string plan_file = plan_path(opts.parts_dir);
    std::vector<guarded_file> files;
    files.reserve(parts.size() + journals.size() + 6);
    const auto input = [&files](const char* option, const std::string& path) {
        guarded_file f;
        f.option = option;
        f.path = path.c_str();
        f.own_name = std::strcmp(option, "--parts") == 0;
        files.push_back(f);
    };
    input("--tariffs", plan.tariffs_path);
    input("--cdrs", plan.cdrs_path);
    input("--parts", plan_file);
    for (const part_check& part : parts) input("--parts", part.path);
    for (const std::string& journal_file : journals) input("--parts", journal_file);
    const std::size_t first_output = files.size();
    const struct {
        const char* option;
        const std::string& path;
    } named_outputs[] = {{"--report", opts.report_path}, {"--bills", opts.bills_path}, {"--rejects", opts.rejects_path}};
    for (const auto& o : named_outputs) {
        guarded_file f;
        f.option = o.option;
        f.path = o.path.empty() ? nullptr : o.path.c_str();
        f.output = true;
        files.push_back(f);
    }
    const std::span<guarded_file> written(files.data() + first_output, files.size() - first_output);
    // A stop removes what the merge made, from the empty outputs made to
    // lock them on: held back until they are listed.
    hold_stop_signals();
    if (!check_files(files, false) || !lock_files(written)) {
        release_stop_signals();
        return exit_unusable;
    }
    const char* created[kind_count];
    std::size_t created_count = 0;
    for (const guarded_file& f : written) {
        if (f.created) created[created_count++] = f.path;
    }
    static constexpr char not_in_place[] = "before the merged files were in place; nothing changed";
    stop_at_once({created, created_count}, not_in_place);
    std::vector<merged_output> outputs(kind_count);
    for (std::size_t o = 0; o < kind_count; ++o) {
        if (written[o].path != nullptr) outputs[o].guard = &written[o];
    }
    if (!check_and_write(parts, outputs, shards, closing, closing_size)) {
        undo_outputs(outputs);
        stop_at_once({}, not_in_place);
        return exit_unusable;
    }
    stop_at_once({}, "with the merged files in place");
    for (merged_output& o : outputs) {
        if (o.guard == nullptr) continue;
        o.guard->created = false;
        if (o.guard->fd >= 0) close(o.guard->fd);
        o.guard->fd = -1;
    }
    if (opts.report_path.empty()) {
        std::fputs(closing, stdout);
        // Standard output kept in a file is made durable as an output is.
        if (const int error = std::fflush(stdout) != 0 ? errno : sync_if_regular_file(STDOUT_FILENO); error != 0) {
            std::fprintf(stderr, "kavren-rate: standard output: cannot write: %s\n", std::strerror(error));
            return exit_unusable;
        }
    }
    say_closing_line(opts.report_path.empty() ? STDOUT_FILENO : -1, closing, closing_size);
    say_record_facts(sum);
    return status;
}

}  // namespace kavren_rate
