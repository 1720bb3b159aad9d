// The worker processes: started after the checks that need no runtime,
// handed tasks (a piece of the input to scan or check, a chunk of records
// to rate) over a socket each, and watched: a worker that dies stops the
// run. Each worker starts its own runtime, so each has its own block.
// Results come back in memory shared by the whole run, one slot per task
// in flight, and the parent takes them in task order. With no workers the
// parent runs the same tasks itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "options.h"
#include "rate_input.h"
#include "worker.h"

namespace kavren_rate {

// start: the runtime started and the module loaded, before anything is
// written, so that a module that cannot be loaded changes no file.
enum class task_kind : std::uint32_t { start, scan, check, rate };

struct task {
    task_kind kind = task_kind::rate;
    std::uint32_t slot = 0;
    std::uint64_t first = 0;  // scan and check: bytes of the CDR file; rate: records
    std::uint64_t end = 0;
    std::uint64_t lines_before = 0;    // check: lines before byte `first`
    std::uint64_t quotes_before = 0;   // check: quote bytes before byte `first`
    std::uint64_t quotes_in_piece = 0; // check: quote bytes from `first` to `end`
};

struct task_reply {
    std::uint32_t good = 0;  // 0: the worker could not do the task (it said why)
    std::uint32_t message_size = 0;  // what it said, at the end of the slot
    std::uint64_t values[7] = {};
};

// Room at the end of each slot for what a worker says on standard error
// while it does a task: the parent says it in task order, so that messages
// are the same whatever the number of workers.
constexpr std::size_t message_room = 16 << 10;

// What every process of a run shares. The parent fills a part before it
// hands out the first task that reads it.
constexpr std::size_t max_segments = 4096 + 2;
struct shared_state {
    tariff_bytes tariffs[kavren::shared_block::tariff_capacity];
    std::uint32_t tariff_count = 0;
    csv_header header;
    std::uint64_t segment_count = 0;
    spool_segment segments[max_segments];
};

struct crew {
    unsigned size = 0;  // workers; 0: the parent runs every task itself
    std::vector<pid_t> pids;
    std::vector<int> sockets;
    std::vector<unsigned> held;  // tasks in flight at each worker
    shared_state* shared = nullptr;
    char* slots = nullptr;
    unsigned slot_count = 1;
    std::size_t slot_size = 0;
    std::vector<int> spools;  // spool file 0 is the parent's, 1 + w worker w's
    int cdrs_fd = -1;         // the CDR file, when it is a file the workers can read
    const options* opts = nullptr;
    // The parent's own descriptors (the locked inputs and outputs, the
    // journal): a worker closes its copies, as it never writes an output;
    // the locks stay with the parent's.
    std::vector<int> parent_only;
};

// Sets up the shared memory and the spool files, then forks `count` workers
// (none for 1). A worker ignores the stop signals: the parent owns them.
// False, with a message, when that cannot be done.
bool start_crew(crew& c, const options& opts, unsigned count, int cdrs_fd);

// Ends the workers: at the end of a run they are told to stop; otherwise
// they are killed. Waits for each.
void stop_crew(crew& c, bool killed);

char* slot_at(const crew& c, std::uint32_t slot);

// Tasks 0 to count - 1, made by `make` and taken by `take` in that order.
// `idle`, when given, is the parent's own work while it waits; it returns
// false when none is left.
struct task_list {
    std::uint64_t count = 0;
    task (*make)(std::uint64_t index, void* context) = nullptr;
    bool (*take)(std::uint64_t index, const task& t, const task_reply& reply, void* context) = nullptr;
    bool (*idle)(void* context) = nullptr;
    void* context = nullptr;
};

enum class tasks_end { done, stopped, worker_lost };

// Runs the tasks: `stopped` when `take` said to stop or a worker could not
// do its task, `worker_lost` (said on standard error, naming what it held)
// when a worker died.
tasks_end run_tasks(crew& c, const task_list& tasks);

// A worker's own work on one task (the parent's too, without workers).
task_reply do_task(const crew& c, const task& t);

// Starts the runtime and loads the module in every process that rates
// (each worker, or the parent without workers). False, with the message of
// the first that could not, when any could not.
bool start_modules(crew& c);

}  // namespace kavren_rate
