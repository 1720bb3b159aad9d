// The module caller: the runtime started and the block filled, the
// records of a chunk handed to the module in calls of aligned groups, and
// the module's report of each call captured into the chunk's buffers, its
// lines turned into bill and reject rows as they land.
//
// Runs in the process that rates: a worker, at every --jobs.
// Each such process has one rating_run, for its life.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "options.h"
#include "input_readers.h"
#include "rows.h"
#include "cdr_pieces.h"
#include "spool.h"
#include "stream_digest.h"
#include "module_choice.h"

namespace kavren_rate {

// A rating process's own: its runtime's entry and block, the capture of the
// module's report, and the records not yet handed to the module.
struct rating_run {
    int (*kavren)(void*) = nullptr;
    std::uint8_t* block = nullptr;
    std::FILE* console = nullptr;
    // The module's report lands straight in the report of the chunk being
    // rated, `capture_into`, and its lines become rows as they land.
    std::FILE* capture = nullptr;
    chunk_result* capture_into = nullptr;
    // The lines of the call under way taken so far.
    call_lines call;
    unsigned batch = 8;
    bool want_bills = false;
    bool want_rejects = false;
    // Bumped after each call, when set: the worker's sign of life.
    std::atomic<std::uint64_t>* progress = nullptr;

    // Records not yet handed to the module; the first of them is record
    // `next_record` + 1 of the input.
    // A shard's records come after `record_base` records of the whole
    // file, and its rows are numbered as in the whole file.
    std::uint64_t record_base = 0;
    const cdr_bytes* pending = nullptr;  // in the chunk's rows read back
    unsigned pending_count = 0;
    // Or, swept straight into the block (row_feed), in its rows from row
    // `block_first` on.
    bool pending_in_block = false;
    unsigned block_first = 1;
    std::uint64_t next_record = 0;
};

// Starts the runtime, loads KAVREN from the file module_to_load names (and
// from no other: a module the runtime took from elsewhere is refused), fills the block with the tariffs and
// the checkpoint interval, and points the module's report at a capture of
// its own. False, with a message, when any of that fails.
bool start_module(const options& opts, const tariff_bytes* tariffs, unsigned tariff_count, rating_run& run);

// Where the checked records are: the first ones in the spool (all of
// them when the CDR file was read in one stream), the others in the pieces
// read again from the file.
struct checked_records {
    spool_map spool;
    piece_map pieces;
};

// Rates records `first` + 1 to `end`: calls take the records
// of each group of `batch` (records 1 to batch, batch + 1 on, ...); a record
// the module fails ends its call and the rest of its group goes in the next.
// False, with a message, when the run cannot go on.
bool rate_chunk(rating_run& run, const checked_records& records, std::uint64_t first, std::uint64_t end,
                chunk_result& out);

// As rate_chunk, for rows already read: `rows` holds records `first` + 1
// to `end`.
bool rate_rows(rating_run& run, const cdr_bytes* rows, std::uint64_t first, std::uint64_t end, chunk_result& out);

// Records `first` + 1 to `end` rated as their rows come, in order: the
// reader puts each row straight into the block, where the module reads it
// (`run`), and the module is called at the end of each group (as
// rate_chunk calls it), by rate_held_rows from the run's `full`, which the
// rows' taker sets. Without `rate`, once `problems` holds any, or past
// `end`, rows are put aside, one at a time, and not rated: the chunk's
// rating counts for nothing then.
struct row_feed {
    row_run run;
    rating_run* rater = nullptr;
    chunk_result* out = nullptr;
    const input_problems* problems = nullptr;
    std::uint8_t* first = nullptr;  // where the group's rows begin
    std::uint64_t group_start = 0;  // the record before the group's first
    std::uint64_t group_end = 0;
    std::uint64_t end = 0;
    bool rate = true;
    bool failed = false;  // the run cannot go on (said)
    cdr_bytes aside{};    // a row not rated
};

void start_feed(row_feed& feed, rating_run& rater, chunk_result& out, const input_problems& problems,
                std::uint64_t first, std::uint64_t end, bool rate);

// The rows put in since the group began.
inline unsigned held_rows(const row_feed& feed) {
    return static_cast<unsigned>((feed.run.next - feed.first) / kavren::cdr_row::size);
}

// The rows held, rated (unless put aside), and the next group begun; false,
// with a message, when the run cannot go on.
bool rate_held_rows(row_feed& feed);

// The rows of the chunk's last group, when it has not ended; false, with
// a message, when the run cannot go on.
inline bool end_feed(row_feed& feed) { return !feed.failed && (held_rows(feed) == 0 || rate_held_rows(feed)); }

}  // namespace kavren_rate
