/*
 * Binds the worker pool to the work of a run or plan. start_workers hands the pool two callbacks
 * and the address of one process_work, which comes back to both as an untyped context. do_task
 * picks the step by the task's kind; start, sweep and rate also take work.rating, the rest only
 * work.in.
 */
#include "task_table.h"

#include <sched.h>

#include <new>

#include "console.h"
#include "first_pass.h"
#include "plan_walk.h"
#include "shared_state.h"

namespace kavren_rate {

namespace {

// The table from task to work: runs in a worker.
task_reply do_task(const crew& c, const task& t, void* context) {
    auto& work = *static_cast<process_work*>(context);
    switch (static_cast<task_kind>(t.kind)) {
        case task_kind::start: {
            untranslated_while_runtime_starts();
            const task_reply reply = start_module_task(c, work.in, work.rating);
            untranslated_from_now_on();
            return reply;
        }
        case task_kind::scan:
            return scan_piece(c, work.in, t);
        case task_kind::check:
        case task_kind::note:
            return check_piece(c, work.in, t);
        case task_kind::sweep:
            return sweep_chunk_task(c, work.in, t, work.rating);
        case task_kind::rate:
            return rate_chunk_task(c, work.in, t, work.rating);
        case task_kind::count:
            return count_piece_records(work.in, t);
        case task_kind::digest:
            return digest_part(work.in, t);
    }
    // Reached only by a kind with no case above; the reply is then value-initialized.
    return {};
}

// Rate, sweep and start ranges are named as chunks, every other kind as a piece, which takes the
// inputs too.
void name_held(const task& range, char* text, std::size_t size, void* context) {
    const auto& work = *static_cast<const process_work*>(context);
    const auto kind = static_cast<task_kind>(range.kind);
    if (kind == task_kind::rate || kind == task_kind::sweep || kind == task_kind::start) {
        name_chunk(range, text, size);
    } else {
        name_piece(work.in, range, text, size);
    }
}

}  // namespace

unsigned workers_for(unsigned jobs) {
    if (jobs != 0) return jobs;
    cpu_set_t set;
    // Fails, for one, where the kernel's CPU mask is larger than cpu_set_t; one worker is then
    // used.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

// `work` is passed on by address, so it must outlive the crew.
bool start_workers(crew& c, unsigned workers, std::size_t result_room, process_work& work,
                   std::span<const guarded_file> files) {
    // Listed before start_crew, which receives the list with the crew; a negative descriptor is no
    // open file.
    for (const guarded_file& f : files) {
        if (f.fd >= 0) c.parent_only.push_back(f.fd);
    }
    if (!start_crew(c, workers, result_room, {do_task, name_held, &work, sizeof(shared_state)})) {
        stop_crew(c, true);
        return false;
    }
    // Made before any task is handed out, the first time a worker reads it.
    new (c.shared_area) shared_state;
    return true;
}

}  // namespace kavren_rate
