// The table from a task's kind to its work, and the one way a run or a
// plan starts its workers with it: the pool knows no kind of task, so it is
// handed this table (`crew_work`) and calls it in each worker.
#pragma once

#include <cstddef>
#include <span>

#include "file_guard.h"
#include "output_files.h"
#include "pass_tasks.h"
#include "second_pass.h"
#include "worker_pool.h"

namespace kavren_rate {

// What a process keeps from task to task: the inputs every task reads, and
// its runtime.
struct process_work {
    pass_input in;
    rating_process rating;
};


// The workers a run or a plan asks for: `jobs`, or with 0 as many as the
// CPUs this process may use.
unsigned workers_for(unsigned jobs);

// Starts `workers` processes that do the tasks of `work`, with results of up
// to `result_room` bytes; the guarded files stay the parent's alone. False,
// with a message, when they cannot be started: the crew is then stopped.
bool start_workers(crew& c, unsigned workers, std::size_t result_room, process_work& work,
                   std::span<const guarded_file> files);

}  // namespace kavren_rate
