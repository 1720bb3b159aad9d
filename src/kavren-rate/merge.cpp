#include "merge.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "file_guard.h"
#include "io.h"
#include "journal.h"
#include "ordered_writer.h"
#include "run_binding.h"
#include "shard_plan.h"
#include "shared/fixed_digits.h"
#include "shared/shared_block.h"

namespace kavren_rate {

namespace {

enum class shard_state { finished, problems, running, unfinished };

struct shard_found {
    shard_state state = shard_state::unfinished;
    run_point last;
};

// What shard k left: a finished journal of this plan, its problems with
// the input, or neither; or a run of it holds its journal. False, with a message, when it left something
// the merge must not take: a journal of another run, or parts not as its
// journal left them.
bool find_shard(const std::string& dir, unsigned k, shard_found& found) {
    options opts;
    opts.parts_dir = dir;
    opts.shard = static_cast<int>(k);
    if (!plan_shard_options(opts)) return false;
    journal j;
    j.path = opts.journal_path.c_str();
    j.fd = open(j.path, O_RDONLY | O_CLOEXEC);
    if (j.fd < 0 && errno != ENOENT) {
        std::fprintf(stderr, "kavren-rate: %s: cannot open the journal: %s\n", j.path, std::strerror(errno));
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
    input_problems problems;
    bool walk_ended = false, has_problems = false;
    if (!read_problems(dir, k, problems, walk_ended, has_problems)) {
        if (j.fd >= 0) close(j.fd);
        return false;
    }
    if (has_problems) {
        if (j.fd >= 0) close(j.fd);
        found.state = shard_state::problems;
        return true;
    }
    if (j.fd < 0) return true;
    run_binding binding;
    bind_planned_shard(opts, binding);
    const journal_state state = open_journal(j, binding);
    close(j.fd);
    if (state == journal_state::unusable) return false;
    if (state != journal_state::finished) return true;
    found.last = j.last;
    // Each part as long as the finished journal says (its bytes were
    // checked by the shard as it wrote them; a merge reads none).
    const std::pair<const std::string*, std::uint64_t> parts[] = {
        {&opts.report_path, j.last.report_length},
        {&opts.bills_path, j.last.bills_length},
        {&opts.rejects_path, j.last.rejects_length},
    };
    for (const auto& [path, length] : parts) {
        struct stat st;
        if (stat(path->c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != length) {
            std::fprintf(stderr,
                         "kavren-rate: %s: not as shard %u's finished journal left it (%llu bytes); "
                         "remove the shard's files and rate it again\n",
                         path->c_str(), k, static_cast<unsigned long long>(length));
            return false;
        }
    }
    found.state = shard_state::finished;
    return true;
}

// The problems of the shards, as one run over the whole file reports them:
// the first shown ones in file order, then the count; a CSV error ends
// the walk, so nothing after it counts.
// The shards name the inputs by the plan's absolute paths; one run by the
// names it was given.
void report_problems(const std::string& dir, const shard_plan& plan) {
    input_problems all;
    const std::pair<std::string, std::string> names[] = {{plan.tariffs_path + ":", plan.tariffs_named + ":"},
                                                         {plan.cdrs_path + ":", plan.cdrs_named + ":"}};
    for (unsigned k = 0; k < plan.shards.size(); ++k) {
        input_problems problems;
        bool walk_ended = false, found = false;
        if (!read_problems(dir, k, problems, walk_ended, found) || !found) continue;
        for (std::string message : problems.shown) {
            for (const auto& [path, named] : names) {
                if (message.compare(0, path.size(), path) == 0) {
                    message.replace(0, path.size(), named);
                    break;
                }
            }
            if (all.shown.size() < input_problems::shown_limit) all.shown.push_back(message);
        }
        all.count += problems.count;
        if (walk_ended) break;
    }
    for (const std::string& message : all.shown) std::fprintf(stderr, "%s\n", message.c_str());
    std::fprintf(stderr, "kavren-rate: %zu problem%s in the input; nothing rated\n", all.count, all.count == 1 ? "" : "s");
}

// Appends the whole of `from` to `to`, in the kernel: copy_file_range,
// or sendfile where the file systems do not allow it.
bool append_part(int to, const std::string& from) {
    const int fd = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return false;
    auto left = static_cast<std::uint64_t>(st.st_size);
    bool in_kernel = true;
    while (left > 0) {
        const std::size_t size = left > (std::uint64_t{1} << 30) ? std::size_t{1} << 30 : static_cast<std::size_t>(left);
        ssize_t copied = in_kernel ? copy_file_range(fd, nullptr, to, nullptr, size, 0) : sendfile(to, fd, nullptr, size);
        if (copied < 0 && in_kernel && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            in_kernel = false;
            continue;
        }
        if (copied < 0 && errno == EINTR) continue;
        if (copied <= 0) {
            if (copied == 0) errno = EIO;  // the part shrank meanwhile
            const int error = errno;
            close(fd);
            errno = error;
            return false;
        }
        left -= static_cast<std::uint64_t>(copied);
    }
    return close(fd) == 0;
}

}  // namespace

int merge(const merge_options& opts) {
    shard_plan plan;
    if (!read_plan(opts.parts_dir, plan)) return exit_unusable;
    const auto shards = static_cast<unsigned>(plan.shards.size());
    std::vector<shard_found> found(shards);
    std::vector<unsigned> again, running;
    bool problems = false;
    for (unsigned k = 0; k < shards; ++k) {
        if (!find_shard(opts.parts_dir, k, found[k])) return exit_unusable;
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
        report_problems(opts.parts_dir, plan);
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
    }
    constexpr std::uint64_t posted_limit = kavren::powers_of_ten[kavren::shared_block::posted_count.digits];
    const auto posted = static_cast<unsigned>((plan.posted + sum.billed) % posted_limit);
    char closing[160];
    const int closing_size = std::snprintf(closing, sizeof closing,
                                           "kavren-rate: read=%llu billed=%llu failed=%llu calls=%llu posted=%08u\n",
                                           static_cast<unsigned long long>(sum.records_done),
                                           static_cast<unsigned long long>(sum.billed),
                                           static_cast<unsigned long long>(sum.failed),
                                           static_cast<unsigned long long>(sum.calls), posted);
    const int status = sum.failed == 0 ? exit_all_billed : exit_some_failed;

    // The outputs, guarded as a run's are: none may be an input, a part,
    // the plan or another output.
    std::vector<std::string> parts;
    for (unsigned k = 0; k < shards; ++k) {
        for (const char* kind : {"report", "bills", "rejects", "journal"}) parts.push_back(part_path(opts.parts_dir, k, kind));
    }
    const std::string plan_file = plan_path(opts.parts_dir);
    std::vector<guarded_file> files;
    const auto input = [&files](const char* option, const std::string& path) {
        guarded_file f;
        f.option = option;
        f.path = path.c_str();
        files.push_back(f);
    };
    input("--tariffs", plan.tariffs_path);
    input("--cdrs", plan.cdrs_path);
    input("--parts", plan_file);
    for (const std::string& part : parts) input("--parts", part);
    const std::size_t first_output = files.size();
    const struct {
        const char* option;
        const std::string& path;
        const char* kind;
    } outputs[] = {{"--report", opts.report_path, "report"}, {"--bills", opts.bills_path, "bills"},
                   {"--rejects", opts.rejects_path, "rejects"}};
    for (const auto& o : outputs) {
        guarded_file f;
        f.option = o.option;
        f.path = o.path.empty() ? nullptr : o.path.c_str();
        f.output = true;
        files.push_back(f);
    }
    const std::span<guarded_file> written(files.data() + first_output, files.size() - first_output);
    if (!check_files(files, false) || !lock_files(written)) return exit_unusable;
    for (std::size_t o = 0; o < written.size(); ++o) {
        guarded_file& f = written[o];
        if (f.path == nullptr) continue;
        struct stat st;
        // Emptied only when it holds something: on ext4 a file cut to 0
        // bytes is written back as it is closed, which a new one needs not.
        const bool holds_bytes = fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
        bool good = !holds_bytes || ftruncate(f.fd, 0) == 0;
        for (unsigned k = 0; good && k < shards; ++k) good = append_part(f.fd, part_path(opts.parts_dir, k, outputs[o].kind));
        if (good && o == 0) good = write_all(f.fd, closing, static_cast<std::size_t>(closing_size)) == 0;
        if (!good || close(f.fd) != 0) {
            std::fprintf(stderr, "kavren-rate: %s: cannot write: %s\n", f.path, std::strerror(errno));
            f.fd = -1;
            return exit_unusable;
        }
        f.fd = -1;
    }
    if (opts.report_path.empty()) {
        std::fputs(closing, stdout);
        if (std::fflush(stdout) != 0) {
            std::fprintf(stderr, "kavren-rate: standard output: cannot write: %s\n", std::strerror(errno));
            return exit_unusable;
        }
    }
    say_long_durations(sum.long_durations);
    return status;
}

}  // namespace kavren_rate
