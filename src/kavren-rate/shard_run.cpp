/*
 * Settles the points where a shard's run differs from a whole one, mostly by testing `range.whole`
 * here so that the caller needs no branch. What the first pass finds goes one of two ways:
 * problems are stored under the shard's number in the parts folder, or a stored set is removed and
 * the inputs are compared with the plan.
 */
#include "shard_run.h"

#include <algorithm>
#include <cstdio>

#include "cdr_identity.h"
#include "shard_problems.h"

namespace kavren_rate {

bool read_planned_part(const cdr_range& range, const struct stat& st, pass_input& in) {
    if (range.whole || !S_ISREG(st.st_mode)) return false;
    in.cdrs_sized = true;
    in.cdrs_status = st;
    in.cdrs_size = range.cdrs_size;
    in.cdrs_in_pieces = true;
    return true;
}

bool opens_with_header(const cdr_range& range) {
    return range.whole || range.shard == 0;
}

int refused_lock_status(const cdr_range& range, std::span<const guarded_file> files) {
    // Entries before `bills_file` are passed over: one of those in use does not show that another
    // run has this shard.
    const bool held = std::any_of(files.begin() + bills_file, files.end(), [](const guarded_file& f) { return f.in_use; });
    return !range.whole && held ? exit_in_use : exit_unusable;
}

bool cdrs_file_as_planned(const options& opts, int cdrs_fd) {
    if (opts.range.whole) return true;
    struct stat st;
    return cdrs_fd >= 0 && fstat(cdrs_fd, &st) == 0 &&
           cdrs_as_planned(opts.range, opts.cdrs_path, opts.parts_dir, st, "nothing rated");
}

bool keep_shard_problems(const options& opts, input_findings& findings) {
    if (opts.range.whole) return true;
    if (opts.range.shard != 0) {
        // The tariffs' entries stand at the front of the list. List and count are cut by separate
        // numbers: 7 counted, 2 of them the tariffs', leave 5.
        auto& shown = findings.problems.shown;
        shown.erase(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(std::min(findings.tariff_shown, shown.size())));
        findings.problems.count -= findings.tariff_problems;
    }
    // For a later shard the count may now be 0 although the tariffs had problems; it still writes
    // its file, so `status` can tell that it failed.
    if (findings.problems.count != 0 || findings.tariff_problems != 0) {
        return write_problems(opts.parts_dir, opts.range.shard, findings.problems, findings.walk_ended);
    }
    return remove_problems(opts.parts_dir, opts.range.shard);
}

bool part_as_planned(const options& opts, int cdrs_fd, const input_digests& digests, std::uint64_t records) {
    if (opts.range.whole) return true;
    return remove_problems(opts.parts_dir, opts.range.shard) && check_against_plan(opts, cdrs_fd, digests, records);
}

int say_shard_finished(const cdr_range& range, const run_point& done, std::uint64_t records) {
    char held[64] = "no records";  // a shard past the last group
    if (records > 0) {
        // `first_record` counts from 0, the line from 1: 400 with 200 records gives "records 401
        // to 600".
        std::snprintf(held, sizeof held, "records %llu to %llu", static_cast<unsigned long long>(range.first_record + 1),
                      static_cast<unsigned long long>(range.first_record + records));
    }
    std::printf("kavren-rate: shard %u of %u: %s: read=%llu billed=%llu failed=%llu calls=%llu\n", range.shard,
                range.shards, held, static_cast<unsigned long long>(records), static_cast<unsigned long long>(done.billed),
                static_cast<unsigned long long>(done.failed), static_cast<unsigned long long>(done.calls));
    return std::fflush(stdout) == 0 ? exit_all_billed : exit_unusable;
}

}  // namespace kavren_rate
