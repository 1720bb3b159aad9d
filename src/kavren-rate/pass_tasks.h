// The tasks of the two passes: their kinds, which the run's table turns
// into work, and what any task may read besides the pool's shared state.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "options.h"

namespace kavren_rate {

// start: the runtime started and the module loaded, before anything is
// written, so that a module that cannot be loaded changes no file.
// scan and check: a piece of the CDR file (first pass); rate: a chunk of
// records (second pass); count and digest: a piece's records and a shard's
// digest (a plan's walk, which scans its pieces as the first pass does).
// note: a piece of the CDR file cut into smaller ones whose records are
// counted, not read (a run in one pass); sweep: a chunk's records read from
// those pieces, checked, and rated at once (one pass).
enum class task_kind : std::uint32_t { start, scan, check, rate, count, digest, note, sweep };

// A scan's reply: a piece's quote bytes and line ends.
struct scan_values {
    std::uint64_t quotes = 0;
    std::uint64_t line_ends = 0;
};

// Read by every process; set before the workers are forked.
struct pass_input {
    const options* opts = nullptr;
    // The CDR file as the run holds it (-1: a pipe named by its path, opened
    // by the first pass; standard input is read from its descriptor).
    int cdrs_fd = -1;
    // When its size tells its content: the bytes from where it stands to
    // its end, and its status before the first pass, to tell a change while
    // it is read. Otherwise (a pipe, a file system that makes its content up
    // as it is read) it is read to its end, whatever its size says.
    bool cdrs_sized = false;
    std::uint64_t cdrs_size = 0;
    struct stat cdrs_status {};
    // Read by the workers at any offset, in pieces, and read again by the
    // second pass; otherwise read in one stream by the parent and spooled.
    bool cdrs_in_pieces = false;
    // Read in pieces in one pass: each record checked and rated by the same
    // sweep, the outputs written under names of their own meanwhile.
    bool one_pass = false;
    // In one pass with a journal: what is written stands, and the parent
    // says where rating stopped.
    bool resumable = false;
    int spool = -1;  // the parent's spool file
};

// Whether the CDR file changed since its status was taken (`in.cdrs_status`):
// its size, its last write, and the file its name leads to. Says so, "changed
// while it was read ...; nothing rated", when it did: before the sweeps, or
// once they have ended in a refusal, nothing this run rated is kept. Runs
// in a worker too.
bool say_if_changed(const pass_input& in);

// A read of the CDR file that failed: most often the file was cut short,
// which is then said instead. Runs in a worker too.
void cannot_read(const pass_input& in, int error);

// The same two in a sweep of the records from `first` + 1: a `resumable`
// run keeps what it wrote before, so its parent says a change, with where
// rating stopped, and a failed read says that rating stopped there. Run in
// a worker.
bool say_if_changed_in_sweep(const pass_input& in);
void cannot_read_in_sweep(const pass_input& in, int error, std::uint64_t first);

}  // namespace kavren_rate
