// What binds a run to its journal: the inputs' and the module's bytes and
// every option that changes what the run writes; the journal read and the
// outputs checked against its last entry before anything changes; and a
// shard's inputs checked against its plan.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "file_guard.h"
#include "journal.h"
#include "options.h"
#include "ordered_writer.h"

namespace kavren_rate {

// The files a run names, in the order they are guarded: inputs, outputs,
// and the report (--report, else standard output) last.
enum run_file { tariffs_file, cdrs_file, bills_file, rejects_file, journal_file, report_file, file_count };

void bind(run_binding& bound, binding b, const input_digest& digest);

// Every option that changes what a run writes, and its outputs (as they
// are spelt; a shard's by their parts' names, so that the parts folder may
// be spelt either way).
void bind_options(const options& opts, run_binding& binding);

// What binds the journal of shard `opts.range` as the plan made it.
void bind_planned_shard(const options& opts, run_binding& binding);

// The bytes of the module at `path`, for a journal or a plan to bind; false,
// with a message, when they cannot be read.
bool digest_module_or_say(const std::string& path, input_digest& digest);

// The journal bound to the run and read, writing nothing: -1 to go on
// with `state`, else the exit status (a run refused here has removed the
// files it created).
int open_run_journal(const options& opts, const input_digests& inputs, std::span<guarded_file> files,
                     journal& journal, journal_state& state);

// Where an output's bytes are checked: the file written in place, or its
// temporary; `missing` when there is none.
struct output_at {
    int fd = -1;
    bool missing = false;
};

// Each output at `at` (by run_file) checked against the journal's last
// entry before anything changes, its running digest set to go on from.
// Standard output is bound to nothing: a report written there is the
// reader's. False, with a message.
bool check_outputs_at(const journal& j, const output_at (&at)[file_count], run_outputs& out);

// A finished journal's run again: says so, ending with `outcome`. Returns
// the exit status.
int say_finished(const options& opts, const journal& journal, const char* outcome);

// The journal the run's from here: entries every --journal-interval, and
// for a resume, the point to go on from.
void take_run_journal(const options& opts, journal& journal, journal_state state, run_outputs& out);

// Reads the journal, when there is one: a fresh run, where to resume, or a
// finished run, whose outputs are checked against it before anything
// changes. Returns -1 to go on, else the exit status; a run refused here
// has removed the files it created.
int read_run_journal(const options& opts, const input_digests& inputs, std::span<guarded_file> files,
                     journal& journal, journal_state& state, run_outputs& out);

// A shard's inputs must be the plan's: the tariffs' bytes, and the
// header's and its part's, and the records the plan counted. False, with
// a message, which names the header when its bytes are what changed.
bool check_against_plan(const options& opts, int cdrs_fd, const input_digests& digests, std::uint64_t records);

}  // namespace kavren_rate
