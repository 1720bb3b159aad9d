// The ordered writer: the chunks' report and rows handed to the outputs in
// record order, the run's counts kept, and the journal entries that say how
// far the outputs are durable.
//
// Threads: the parent's main thread. The bytes it hands on are written by
// each output's writer thread (output_files.h).
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

#include "journal.h"
#include "output_files.h"
#include "rows.h"

namespace kavren_rate {

// A point that the chunks handed on have reached, with the report's length
// there: the bills and rejects lengths and digests are in `point`.
struct handed_point {
    run_point point;
    std::uint64_t report_length = 0;
};

// The outputs of a run and how far they have got.
struct run_outputs {
    run_point done;  // what a journal entry records
    output_file report;  // --report, bound like the bills when journaled; else standard output, bound to nothing
    output_file bills;
    output_file rejects;
    kavren_rate::journal* journal = nullptr;
    double journal_interval = 0.25;  // seconds between journal entries
    timespec last_entry{};
    // The last points handed on, a ring with room for every chunk whose
    // writes may still be under way (sized before the outputs open), so
    // that a stop can record the last point whose bytes are all written.
    std::vector<handed_point> handed;
    std::uint64_t handed_count = 0;
};

// Wakes the writer threads for what they have gathered: for the slots
// the parent waits for (slot_counts' hurry).
void hurry_writers(void* outputs);

// Notes the point reached as handed on (after each chunk, and when the
// outputs are opened).
void note_handed_point(run_outputs& out);

// A journal entry for the point reached: the bills and rejects, and a
// report file, are made durable first, so that an entry never covers bytes
// that could be lost.
bool record_point(run_outputs& out, bool finished, int status);

// For a run that stops while its writers may still be writing (a reader of
// standard output that does not read): a journal entry for the last point
// whose report, bills and rejects bytes are all written, made durable
// first; out.done becomes that point. False when it cannot be recorded.
bool record_written_point(run_outputs& out);

// The report and rows of the chunk that ends at record `end` (the next in
// record order), from slot `use`, then, when the journal interval has
// passed, a journal entry. False when an output fails: with a message,
// unless it is standard output (`report.failed`), which stops the run.
bool write_chunk(run_outputs& out, const chunk_result& chunk, std::uint64_t end, slot_use use);

// Says why a journal entry could not be recorded: the bills, rejects or
// report file could not be made durable, or the journal could not be written.
// Returns the exit status: exit_in_use when another run has written the
// journal meanwhile, else exit_unusable.
int say_point_failure(const run_outputs& out);

}  // namespace kavren_rate
