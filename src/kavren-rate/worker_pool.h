// The pool of worker processes: forked once the run's files are checked
// and locked, each handed tasks over a socket of its own and watched, so
// that a worker that dies, or holds a task without a sign of life for
// longer than the call limit, stops the run. Results come back in memory that
// every process of the run shares, one slot per task in flight, and the
// parent takes them in task order; a slot takes its next task only once
// the writes of its results are done (its use counts, slot_counts.h). There
// is always one worker at least: the parent never runs a task itself.
//
// The pool knows no kind of task: the layer above gives the work to do and
// how to name what a task held when its worker dies.
//
// Threads: everything here is the parent's main thread's, except the work
// function, which runs in a worker.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "slot_counts.h"

namespace kavren_rate {

struct task {
    std::uint32_t kind = 0;  // the layer above's
    std::uint32_t slot = 0;  // set by run_tasks
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    std::uint64_t detail[3] = {};  // the layer above's
};

struct task_reply {
    std::uint32_t good = 0;  // 0: the worker could not do the task (it said why)
    std::uint32_t message_size = 0;  // what it said, at the end of the slot
    std::uint64_t values[8] = {};    // the layer above's
};

// A task's detail and a reply's values as a struct of the layer above's,
// so that each kind of task names its words in one place.
template <class Detail>
void put_detail(task& t, const Detail& detail) {
    static_assert(sizeof detail <= sizeof t.detail);
    std::memcpy(t.detail, &detail, sizeof detail);
}
template <class Detail>
Detail detail_of(const task& t) {
    Detail detail;
    static_assert(sizeof detail <= sizeof t.detail);
    std::memcpy(&detail, t.detail, sizeof detail);
    return detail;
}
template <class Values>
task_reply good_reply(const Values& values) {
    task_reply reply;
    static_assert(sizeof values <= sizeof reply.values);
    reply.good = 1;
    std::memcpy(reply.values, &values, sizeof values);
    return reply;
}
template <class Values>
Values values_of(const task_reply& reply) {
    Values values;
    static_assert(sizeof values <= sizeof reply.values);
    std::memcpy(&values, reply.values, sizeof values);
    return values;
}

// Room at the end of each slot for what a worker says on standard error
// while it does a task: the parent says it in task order, so that messages
// are the same whatever the number of workers.
constexpr std::size_t message_room = 16 << 10;

// The slots of each worker: only that worker rates into them.
constexpr unsigned slots_a_worker = 4;

struct crew;

struct crew_work {
    // Does one task, in a worker.
    task_reply (*run)(const crew& c, const task& t, void* context) = nullptr;
    // Says what a worker was doing, for the message when it dies ("held
    // records A to B"): `range` is tasks of one kind that follow each
    // other, from range.first to range.end.
    void (*name_held)(const task& range, char* text, std::size_t size, void* context) = nullptr;
    void* context = nullptr;
    // Bytes of memory that every process shares, zero at the start, whose
    // meaning is the work's alone.
    std::size_t shared_size = 0;
};

struct crew {
    unsigned size = 0;  // workers, one at least
    unsigned self = 0;  // in a worker, 1 + its index; 0 in the parent
    std::vector<pid_t> pids;
    std::vector<int> sockets;
    std::vector<unsigned> held;  // tasks in flight at each worker
    void* shared_area = nullptr;  // crew_work's shared_size bytes
    char* slots = nullptr;
    unsigned slot_count = 1;
    std::size_t slot_size = 0;  // the results' room, then message_room
    slot_counts uses;
    crew_work work;
    // A word a worker, bumped by the worker as each part of a task is done;
    // a worker that holds a task and neither bumps it nor answers for
    // `call_limit` seconds is killed, and the run stops.
    std::atomic<std::uint64_t>* progress = nullptr;
    unsigned call_limit = 600;
    // The parent's own descriptors (the locked inputs and outputs, the
    // journal): a worker closes its copies, as it never writes an output;
    // the locks stay with the parent's.
    std::vector<int> parent_only;
};

// Sets up the shared memory and the slots (`result_room` bytes of results
// each), then forks `count` workers (one for 0). A worker ignores the stop
// signals, as the parent owns them, and throws away what reaches its
// standard output. False, with a message, when that cannot be done.
bool start_crew(crew& c, unsigned count, std::size_t result_room, const crew_work& work);

// Ends the workers: at the end of a run they are told to stop; otherwise
// they are killed. Waits for each.
void stop_crew(crew& c, bool killed);

char* slot_at(const crew& c, std::uint32_t slot);

// In a worker: its progress word, to bump (relaxed) as each call of the
// module, or each read of a piece of the input, is done, so that the parent
// tells a task that takes long from one that has stopped.
std::atomic<std::uint64_t>* progress_word(const crew& c);

// Tasks 0 to count - 1, made by `make` and taken by `take` in that order.
// `idle`, when given, is the parent's own work while it waits; it returns
// false when none is left.
struct task_list {
    std::uint64_t count = 0;
    task (*make)(std::uint64_t index, void* context) = nullptr;
    bool (*take)(std::uint64_t index, const task& t, const task_reply& reply, void* context) = nullptr;
    bool (*idle)(void* context) = nullptr;
    void* context = nullptr;
    // Each worker doing the same (starting its runtime) says the same:
    // what the task before said, word for word, is not said again.
    bool say_once = false;
};

enum class tasks_end { done, stopped, worker_lost };

// Runs the tasks: `stopped` when `take` said to stop, a worker could not
// do its task or a stop signal came, `worker_lost` (said on standard error,
// naming what it held, after what it last said) when a worker died or was
// killed for holding a task past the call limit.
tasks_end run_tasks(crew& c, const task_list& tasks);

}  // namespace kavren_rate
