// The second pass: the checked records handed to the module a chunk at a
// time (whole groups of --batch records), each chunk rated by a worker into
// its slot and written by the ordered writer in record order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input_readers.h"
#include "module_caller.h"
#include "ordered_writer.h"
#include "pass_tasks.h"
#include "worker_pool.h"

namespace kavren_rate {

// What a process that rates keeps from task to task: its runtime, started
// by its first task.
struct rating_process {
    rating_run run;
    bool module_started = false;
};

// The parent's: starts the runtime and loads the module in every worker
// (the parent never starts the runtime). False, with the message of the
// first that could not, when any could not.
bool start_modules(crew& c);

// The parent's: rates from the record after out.done.records_done to the
// last of `records`, the chunks written in order through `out`, stopping
// at once after a stop signal. `output_failed` says that an output or the
// journal failed and the writer said why.
// In one pass, what the sweeps found, in file order: the problems (those
// of the tariffs and the header first), said as they come; whether a CSV
// error ended the walk; the facts of the records said at the end (a
// duration past nine digits, an id no tariff's code begins). Once a problem is found nothing more is written, and the chunks
// after it are only checked.
struct sweep_findings {
    input_problems problems;
    bool walk_ended = false;
    std::uint64_t long_durations = 0;
    std::uint64_t unmatched_ids = 0;  // priced by row 1's tariff for want of their own
};

// With `sweep`, each chunk is read once from the pieces noted (a run in
// one pass), checked and rated by the same task.
tasks_end rate_records(crew& c, run_outputs& out, std::uint64_t records, unsigned batch, bool& output_failed,
                       sweep_findings* sweep = nullptr);

// A worker's part: the runtime started (start), or a chunk rated into the
// task's slot (rate).
task_reply start_module_task(const crew& c, const pass_input& in, rating_process& self);
task_reply rate_chunk_task(const crew& c, const pass_input& in, const task& t, rating_process& self);
task_reply sweep_chunk_task(const crew& c, const pass_input& in, const task& t, rating_process& self);

// What a worker was doing when it died: "held records A to B", or "was
// loading the module".
void name_chunk(const task& range, char* text, std::size_t size);

}  // namespace kavren_rate
