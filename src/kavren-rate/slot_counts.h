// The use counts of the run's slots: the memory that a task's results come
// back in. Each write queued from a slot's bytes is a use of the slot; the
// slot takes a new task only once every use is dropped, when the bytes are
// written. So the results need no copy between the worker and the file.
//
// Threads: the parent adds uses and reads the counts; each output's writer
// thread drops the uses of its writes. `signal` becomes readable when a
// count comes back to zero while the parent waits for a slot (and only
// then, so that a chunk costs the parent no wake of its own), for it to poll.
#pragma once

#include <atomic>
#include <cstddef>

namespace kavren_rate {

struct slot_counts {
    // In memory that is never freed (the owner's), as a writer thread may
    // still be counting down a failed run's writes while the process exits.
    std::atomic<unsigned>* uses = nullptr;
    // Set by the parent while it waits for a slot: the next count that
    // comes back to zero says so on `signal`. Beside the counts.
    std::atomic<unsigned>* wanted = nullptr;
    unsigned count = 0;
    int signal = -1;  // an eventfd
    // The parent's, called as it starts to wait for a slot: the writers
    // that hold the slot's bytes back to gather more are told to write now.
    void (*hurry)(void* context) = nullptr;
    void* hurry_context = nullptr;
};

// Which slot a write's bytes come from: none (no count), or the slot whose
// count this is. It holds what a writer thread needs and nothing of the
// owner's (whose slot_counts may be gone while a failed run's writes are
// still counted down as the process exits): the count and the parent's
// flag, in memory never freed, and the signal.
struct slot_use {
    std::atomic<unsigned>* count = nullptr;
    std::atomic<unsigned>* wanted = nullptr;
    int signal = -1;
};

// The use of slot `slot`'s bytes.
slot_use use_of(const slot_counts& counts, unsigned slot);

// The bytes that the counts of `count` slots take.
constexpr std::size_t slot_counts_size(unsigned count) { return (count + 1) * sizeof(std::atomic<unsigned>); }

// `count` slots, none in use, their counts in `room` (slot_counts_size
// bytes, suitably aligned, never freed). False, with errno, when the signal
// cannot be made.
bool make_slot_counts(slot_counts& counts, unsigned count, void* room);

// The parent's, as it queues a write of the slot's bytes.
void add_use(slot_use use);

// A writer thread's, once such a write is done (or given up).
void drop_use(slot_use use);

// Whether the slot may take a new task; true for a slot past the counts.
bool slot_free(const slot_counts& counts, unsigned slot);

// The parent's, when the slot it wants is not free: from now the signal
// says when a count comes back to zero, and the writers are hurried. True
// when the slot became free meanwhile (no signal is then due).
bool wait_for_slot(slot_counts& counts, unsigned slot);

// Empties the signal before the parent looks at the counts again.
void clear_free_signal(const slot_counts& counts);

}  // namespace kavren_rate
