// A shard's bookkeeping in a run, asked by the run at a few points: how its
// part of the CDR file is read, whether its outputs open with the header,
// its CDR file and part checked against the plan, its problems kept for the
// merge, the status of a shard another run holds, and its line at the end.
// A whole run (`range.whole`) has none of it.
//
// Threads: the parent's main thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>

#include "file_guard.h"
#include "first_pass.h"
#include "journal.h"
#include "options.h"
#include "pass_tasks.h"
#include "run_binding.h"
#include "stream_digest.h"

namespace kavren_rate {

// A shard reads the regular file the plan walked (`st`, open in
// `in.cdrs_fd`), up to the size it had then, in pieces even by one worker,
// and even when it is empty: only the first shard reads its header. False,
// with `in` untouched, for a whole run and for anything but a regular file.
bool read_planned_part(const cdr_range& range, const struct stat& st, pass_input& in);

// Whether the outputs open with their header: a shard's parts hold the rows
// after it, which only the first part has, so that the parts in order are
// the outputs of one run.
bool opens_with_header(const cdr_range& range);

// The status of a run whose files could not all be locked: a shard another
// run holds (its journal or parts) is told apart from bad input; a whole
// run keeps its one status for refusals.
int refused_lock_status(const cdr_range& range, std::span<const guarded_file> files);

// A shard's CDR file (open in `cdrs_fd`) is the one its plan walked, or
// nothing is rated. False, with a message; true for a whole run.
bool cdrs_file_as_planned(const options& opts, int cdrs_fd);

// A shard whose first pass found problems keeps its part's for the merge to
// report (those of the tariffs and the header are the first shard's, taken
// out of `findings` for the others); one refused for another cause keeps
// none, and a rerun's replace an earlier attempt's. False, with a message,
// when they cannot be kept or removed; true for a whole run.
bool keep_shard_problems(const options& opts, input_findings& findings);

// A shard's part that reads without problems leaves none of an earlier
// attempt's, and its inputs must be the plan's (check_against_plan). False,
// with a message; true for a whole run.
bool part_as_planned(const options& opts, int cdrs_fd, const input_digests& digests, std::uint64_t records);

// A finished shard's line on standard output, for the operator: its
// `records` and counts (`done`). The closing line of the whole run is the
// merge's. Returns the exit status.
int say_shard_finished(const cdr_range& range, const run_point& done, std::uint64_t records);

}  // namespace kavren_rate
