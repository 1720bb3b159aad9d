// The first pass: the whole input checked before anything is rated and the
// CDRs counted. A CDR file that can be read at any offset is checked in
// pieces, by the workers: a scan of each piece's quotes and line ends, then
// a check of its records, which notes the smaller pieces the second pass
// reads again (cdr_pieces.h). Standard input, a pipe, and a file whose size
// says nothing of its content are read in one stream by the parent, and
// spooled in the block's row form.
#pragma once

#include <cstdint>

#include "input_readers.h"
#include "output_files.h"
#include "pass_tasks.h"
#include "stream_digest.h"
#include "worker_pool.h"

namespace kavren_rate {

// The problems found, and whether a CSV error ended the walk there (so
// that nothing after it counts, as in one stream).
struct input_findings {
    input_problems problems;
    bool walk_ended = false;
    std::size_t tariff_problems = 0;  // the first of them, and of those shown
    std::size_t tariff_shown = 0;
    // Records whose duration has more than nine digits: the module takes
    // them, and the run says so at its end.
    std::uint64_t long_durations = 0;
    // Records the module bills with row 1's tariff because their ids begin
    // with no tariff's code: the run says how many at its end.
    std::uint64_t unmatched_ids = 0;
    // In one pass: the first records, read and checked here (the first
    // piece's); the others are only counted, and read by the sweep.
    std::uint64_t checked = 0;
};

// The parent's: reads the tariffs into the crew's shared state and the CDRs
// into the pieces read again or the spool and its segments, feeding `digests` (when not null)
// every input byte in file order. Returns -1 when the input is good, else
// the exit status, with the problems on standard error and in `findings`.
// A shard (opts.range) checks its part of the file only, in pieces, with
// the whole file's line numbers.
int check_input(crew& c, const pass_input& in, input_digests* digests, std::uint64_t& records,
                input_findings& findings);

// A worker's part: the quotes and line ends of a piece of the CDR file
// (scan), or the piece's records checked, and the smaller pieces that hold
// them, with their digests, put in the slot (check).
task_reply scan_piece(const crew& c, const pass_input& in, const task& t);
task_reply check_piece(const crew& c, const pass_input& in, const task& t);

// What a worker held when it died: "held bytes A to B of FILE".
void name_piece(const pass_input& in, const task& range, char* text, std::size_t size);

}  // namespace kavren_rate
