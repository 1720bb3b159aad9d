/*
 * Hands the results of rated chunks to the report, bills and rejects files, and records in the
 * journal how far a run has got. write_chunk must be given the chunks in input order, since it
 * adds their counts to the running point `done` and notes each point in a ring. An entry is
 * appended only after the outputs it covers are synced, so that the journal does not run ahead of
 * the files. record_point covers all that was handed on, while record_written_point settles for
 * the newest point already written.
 */
#include "ordered_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "options.h"
#include "shared/shared_block.h"

namespace kavren_rate {

namespace {

// The nanosecond part may be negative and still comes out right: from 5.9 s to 7.1 s is 2 - 0.8 =
// 1.2.
double seconds_since(const timespec& then) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - then.tv_sec) + static_cast<double>(now.tv_nsec - then.tv_nsec) / 1e9;
}

// The point handed on so far: the counts and the outputs' lengths and
// digests.
void take_lengths(run_outputs& out) {
    out.done.bills_length = out.bills.length;
    out.done.rejects_length = out.rejects.length;
    if (out.report.bound) out.done.report_length = out.report.length;
    for (unsigned lane = 0; lane < 2; ++lane) {
        out.done.bills_digest[lane] = out.bills.content.value(lane);
        out.done.rejects_digest[lane] = out.rejects.content.value(lane);
        if (out.report.bound) out.done.report_digest[lane] = out.report.content.value(lane);
    }
}

// An output that is not open has nothing to sync and counts as durable.
bool durable_up_to_now(const output_file& file) { return file.fd < 0 || fsync(file.fd) == 0; }

}  // namespace

// `outputs` must point to a run_outputs; the cast cannot check it.
void hurry_writers(void* outputs) {
    auto* const out = static_cast<run_outputs*>(outputs);
    hurry_writer(out->report);
    hurry_writer(out->bills);
    hurry_writer(out->rejects);
}

// In a ring of 4, the point noted when handed_count is 5 goes in slot 1, over the one noted at 1.
// The report's length is kept beside the point because `done` carries it only for a bound report.
void note_handed_point(run_outputs& out) {
    if (out.handed.empty()) return;
    take_lengths(out);
    out.handed[out.handed_count++ % out.handed.size()] = {out.done, out.report.length};
}

bool record_written_point(run_outputs& out) {
    if (out.journal == nullptr) return true;
    const std::uint64_t report = written_length(out.report);
    const std::uint64_t bills = written_length(out.bills);
    const std::uint64_t rejects = written_length(out.rejects);
    // The newest point first; the ring holds every point whose writes may
    // still be under way, and the last one before them.
    const std::uint64_t kept = std::min<std::uint64_t>(out.handed_count, out.handed.size());
    // With 6 points handed to a ring of 4, the slots are tried in the order 1, 0, 3, 2. A point is
    // passed over while any one of the three files is still short of it.
    for (std::uint64_t back = 1; back <= kept; ++back) {
        const handed_point& at = out.handed[(out.handed_count - back) % out.handed.size()];
        if (at.report_length > report || at.point.bills_length > bills || at.point.rejects_length > rejects) continue;
        // The written bytes reach the disk before an entry covers them.
        if (!durable_up_to_now(out.bills) || !durable_up_to_now(out.rejects) ||
            (out.report.bound && !durable_up_to_now(out.report))) {
            return false;
        }
        // `done` steps back to the point recorded, so its counts may afterwards be lower than what
        // was handed on.
        out.done = at.point;
        out.done.finished = 0;
        if (!append_entry(*out.journal, out.done)) return false;
        clock_gettime(CLOCK_MONOTONIC, &out.last_entry);
        return true;
    }
    return false;
}

bool record_point(run_outputs& out, bool finished, int status) {
    if (out.journal == nullptr) return true;
    if (!make_durable(out.bills) || !make_durable(out.rejects) || (out.report.bound && !make_durable(out.report))) {
        return false;
    }
    take_lengths(out);
    // 0 marks a run still going, so a finished one stores its status plus one: status 0 as 1,
    // status 1 as 2.
    out.done.finished = finished ? 1 + static_cast<std::uint32_t>(status) : 0;
    if (!append_entry(*out.journal, out.done)) return false;
    clock_gettime(CLOCK_MONOTONIC, &out.last_entry);
    return true;
}

bool write_chunk(run_outputs& out, const chunk_result& chunk, std::uint64_t end, slot_use use) {
    write_out(out.report, chunk.report.data, chunk.report.used, use);
    if (out.bills.fd >= 0) write_out(out.bills, chunk.bills.data, chunk.bills.used, use);
    if (out.rejects.fd >= 0) write_out(out.rejects, chunk.rejects.data, chunk.rejects.used, use);
    // Set, not added: `end` already counts from the start of the input. The totals must be brought
    // up to date before note_handed_point copies them.
    out.done.records_done = end;
    out.done.billed += chunk.billed;
    out.done.failed += chunk.failed;
    out.done.calls += chunk.calls;
    out.done.posted_count = kavren::posted_count_after(out.done.posted_count, chunk.billed);
    note_handed_point(out);
    // The report failing stops the run, which says so itself.
    if (out.report.failed || say_write_failure(out.bills) || say_write_failure(out.rejects)) return false;
    if (out.journal != nullptr && seconds_since(out.last_entry) >= out.journal_interval && !record_point(out, false, 0)) {
        // The report failing stops the run, which says so itself.
        if (!out.report.failed) say_point_failure(out);
        return false;
    }
    return true;
}

// Call only after a failed point on a run with a journal, which is read without a check. Another
// run's writing is looked at first, as it has an exit status of its own; then the outputs, and the
// journal is blamed last.
int say_point_failure(const run_outputs& out) {
    if (out.journal->written_by_another) {
        std::fprintf(stderr,
                     "kavren-rate: %s: written by another run meanwhile (one whose lock this run could not see, as "
                     "on another node); this run stops here and leaves it to that one\n",
                     out.journal->path);
        return exit_in_use;
    }
    if (say_write_failure(out.bills) || say_write_failure(out.rejects)) return exit_unusable;
    if (out.report.bound && say_write_failure(out.report)) return exit_unusable;
    std::fprintf(stderr, "kavren-rate: %s: cannot write the journal: %s\n", out.journal->path, std::strerror(errno));
    return exit_unusable;
}

}  // namespace kavren_rate
