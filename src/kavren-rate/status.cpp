#include "status.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "journal.h"
#include "run_binding.h"
#include "shard_plan.h"
#include "shard_problems.h"
#include "slurm_array.h"

namespace kavren_rate {

namespace {

enum class shard_is { finished, running, problems, stopped, other_journal, unreadable, not_started };

struct shard_seen {
    shard_is state = shard_is::not_started;
    run_point last;        // the journal's last entry, when it has one
    bool entry = false;
    std::time_t since = 0;  // a running shard without an entry yet: when its journal was made
};

// Where shard `k` stands, from its journal and problems file alone. A run
// holds its journal locked for its life: a shared lock refused means a
// shard runs. Taken, it is held for the few reads of the header and the
// last entry, then let go.
shard_seen look_at_shard(const shard_plan& plan, const std::string& dir, unsigned k) {
    shard_seen seen;
    options opts;
    opts.parts_dir = dir;
    opts.shard = static_cast<int>(k);
    shard_options(plan, opts);
    struct stat st, problems_st;
    bool problems = stat(part_path(dir, k, "problems").c_str(), &problems_st) == 0;
    journal j;
    j.path = opts.journal_path.c_str();
    j.fd = open(j.path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (j.fd < 0) {
        if (errno != ENOENT) {
            std::fprintf(stderr, "kavren-rate: %s: cannot open the journal: %s\n", j.path, std::strerror(errno));
            seen.state = shard_is::unreadable;
        } else if (problems) {
            seen.state = shard_is::problems;
        }
        return seen;
    }
    const bool held = flock(j.fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (fstat(j.fd, &st) == 0) {
        seen.since = st.st_mtime;
        problems = problems && problems_still_hold(problems_st, st);
    }
    run_binding binding;
    bind_planned_shard(opts, binding);
    const journal_state state = read_journal_end(j, binding);
    if (j.fd >= 0) close(j.fd);
    seen.entry = state == journal_state::resume || state == journal_state::finished;
    seen.last = j.last;
    // A finished shard stays finished, whoever runs it again; problems
    // found by a later run count over a journal that stopped.
    if (state == journal_state::finished) seen.state = shard_is::finished;
    else if (held) seen.state = shard_is::running;
    else if (problems) seen.state = shard_is::problems;
    else if (state == journal_state::unusable) seen.state = shard_is::other_journal;
    else seen.state = shard_is::stopped;
    return seen;
}

std::string local_time(std::time_t at) {
    std::tm parts{};
    char text[32] = "?";
    if (localtime_r(&at, &parts) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// The shard's line: "shard K: running: 120 of 400 records done, since ...".
void show_shard(const cdr_range& s, const shard_seen& seen) {
    const auto done = static_cast<unsigned long long>(seen.last.records_done);
    const auto records = static_cast<unsigned long long>(s.records);
    switch (seen.state) {
        case shard_is::finished: {
            char held[64] = "no records";  // a shard past the last group
            if (s.records > 0) {
                std::snprintf(held, sizeof held, "records %llu to %llu", static_cast<unsigned long long>(s.first_record + 1),
                              static_cast<unsigned long long>(s.first_record + s.records));
            }
            std::printf("shard %u: finished: %s: read=%llu billed=%llu failed=%llu\n", s.shard, held, done,
                        static_cast<unsigned long long>(seen.last.billed),
                        static_cast<unsigned long long>(seen.last.failed));
            break;
        }
        case shard_is::running: {
            // Records are numbered as in the whole file.
            std::string from = "from the start";
            if (seen.entry && seen.last.run_first_record > 0) {
                from = "resumed at record " + std::to_string(s.first_record + seen.last.run_first_record + 1);
            }
            const std::time_t since =
                seen.entry && seen.last.run_started != 0 ? static_cast<std::time_t>(seen.last.run_started) : seen.since;
            std::printf("shard %u: running: %llu of %llu records done, since %s, %s\n", s.shard, done, records,
                        local_time(since).c_str(), from.c_str());
            break;
        }
        case shard_is::problems: std::printf("shard %u: failed: problems in its input (see merge)\n", s.shard); break;
        case shard_is::stopped:
            std::printf("shard %u: failed: stopped after %llu of %llu records\n", s.shard, done, records);
            break;
        case shard_is::other_journal:
            std::printf("shard %u: failed: journal of another run (remove shard-%u.*, then submit it again)\n", s.shard,
                        s.shard);
            break;
        case shard_is::unreadable: std::printf("shard %u: failed: its journal cannot be read\n", s.shard); break;
        case shard_is::not_started: std::printf("shard %u: not started\n", s.shard); break;
    }
}

}  // namespace

int status(const status_options& opts) {
    shard_plan plan;
    if (!read_plan(opts.parts_dir, plan)) return exit_unusable;
    const auto shards = static_cast<unsigned>(plan.shards.size());
    // To submit: a task rates or resumes them. To mend: a task would fail
    // again (bad input, a journal not this shard's or not readable).
    std::vector<unsigned> running, to_submit, to_mend;
    unsigned finished = 0, not_started = 0;
    std::uint64_t billed = 0, failed = 0;
    for (unsigned k = 0; k < shards; ++k) {
        const shard_seen seen = look_at_shard(plan, opts.parts_dir, k);
        show_shard(plan.shards[k], seen);
        if (seen.state == shard_is::finished) ++finished;
        else if (seen.state == shard_is::running) running.push_back(k);
        else if (seen.state == shard_is::not_started || seen.state == shard_is::stopped) to_submit.push_back(k);
        else to_mend.push_back(k);
        if (seen.state == shard_is::not_started) ++not_started;
        // What is on disk so far: finished shards, and the last entry of
        // one running or stopped.
        if (seen.entry) {
            billed += seen.last.billed;
            failed += seen.last.failed;
        }
    }
    std::printf("kavren-rate: status: %u shard%s: %u finished, %zu running, %zu failed, %u not started; "
                "billed=%llu failed=%llu so far\n",
                shards, shards == 1 ? "" : "s", finished, running.size(), to_submit.size() + to_mend.size() - not_started,
                not_started,
                static_cast<unsigned long long>(billed), static_cast<unsigned long long>(failed));
    // The lines a script acts on, each alone on its line, as the parts
    // show them: what a scheduler still has queued is not known here.
    std::printf("kavren-rate: status: running: %s\n", running.empty() ? "none" : array_list(running).c_str());
    if (to_submit.empty()) std::printf("kavren-rate: status: to submit: none\n");
    else std::printf("kavren-rate: status: to submit: --array=%s\n", array_list(to_submit).c_str());
    std::printf("kavren-rate: status: to mend: %s\n", to_mend.empty() ? "none" : array_list(to_mend).c_str());
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "kavren-rate: standard output: cannot write: %s\n", std::strerror(errno));
        return exit_unusable;
    }
    return 0;
}

}  // namespace kavren_rate
