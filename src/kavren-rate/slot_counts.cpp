/*
 * Counts the queued writes that still need a slot's bytes, with atomics shared by the parent and
 * the writer threads, and wakes the parent through an eventfd. The parent adds a use before the
 * write can be dropped, and raises `wanted` before it sleeps on the signal.
 */
#include "slot_counts.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <new>

namespace kavren_rate {

bool make_slot_counts(slot_counts& counts, unsigned count, void* room) {
    counts.signal = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (counts.signal < 0) return false;
    // One cell more than there are slots: the last is the `wanted` flag. The `()` starts them all
    // at zero.
    counts.uses = new (room) std::atomic<unsigned>[count + 1]();
    counts.wanted = counts.uses + count;
    counts.count = count;
    return true;
}

slot_use use_of(const slot_counts& counts, unsigned slot) {
    return {&counts.uses[slot], counts.wanted, counts.signal};
}

void add_use(slot_use use) {
    if (use.count != nullptr) use.count->fetch_add(1);
}

void drop_use(slot_use use) {
    // `fetch_sub` returns the old value, so 1 means this was the last use.
    if (use.count == nullptr || use.count->fetch_sub(1) != 1) return;
    // The parent's flag is read after the count is dropped, and it reads the
    // count after setting the flag: one of the two sees the other.
    if (use.wanted->exchange(0) == 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = write(use.signal, &one, sizeof one);
}

bool slot_free(const slot_counts& counts, unsigned slot) {
    return slot >= counts.count || counts.uses[slot].load() == 0;
}

bool wait_for_slot(slot_counts& counts, unsigned slot) {
    counts.wanted->store(1);
    if (slot_free(counts, slot)) {
        counts.wanted->store(0);
        return true;
    }
    if (counts.hurry != nullptr) counts.hurry(counts.hurry_context);
    return false;
}

void clear_free_signal(const slot_counts& counts) {
    std::uint64_t count;
    [[maybe_unused]] const ssize_t ignored = read(counts.signal, &count, sizeof count);
}

}  // namespace kavren_rate
