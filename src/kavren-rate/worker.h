// A worker's walk through its records: the runtime started and the block
// filled, the records handed to the module a call at a time, and the
// module's report of each call captured and read for bills and rejects.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "options.h"
#include "rate_input.h"
#include "writer.h"

namespace kavren_rate {

struct rating_run {
    int (*kavren)(void*) = nullptr;
    std::uint8_t* block = nullptr;
    std::FILE* console = nullptr;
    std::FILE* capture = nullptr;
    unsigned batch = 8;

    // Records read but not yet handed to the module; the first of them is
    // the record after the `out.done.records_done` already done.
    cdr_bytes pending[8];
    unsigned pending_count = 0;
    std::uint64_t seen = 0;  // records read in this pass
    std::uint64_t skip = 0;  // records done before a restart

    run_outputs* out = nullptr;

    bool progress = false;
    std::uint64_t total_records = 0;
    bool stopped = false;  // the run ends before its last record: a failure, or one of the two below
    int stop_signal = 0;     // the stop signal that ended it at a call
    int console_error = 0;   // why the report could not be written to standard output
};

// Starts the runtime, loads KAVREN and fills the block with the tariffs,
// the checkpoint interval and `posted`. False, with a message, when the
// module cannot be loaded.
bool start_module(const options& opts, const std::vector<tariff_bytes>& tariffs, std::uint32_t posted,
                  rating_run& run);

// Points the module's report at a capture of its own. False, with a message,
// when that cannot be done.
bool open_capture(rating_run& run);
void close_capture(rating_run& run);

// Rates the spooled rows after those done before a restart, then the
// records still pending. False when the run stopped.
bool rate_spooled_rows(rating_run& run, int spool);

void show_progress(const rating_run& run);

std::uint32_t posted_count(const std::uint8_t* block);

}  // namespace kavren_rate
