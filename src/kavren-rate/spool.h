// The spool: the checked records of a CDR file read in one stream
// (standard input, a pipe), in the block's row form, in an unnamed file of
// the parent's, read back by the second pass. The file holds runs of
// records, its segments; the segments, in record order, say where every
// record is.
#pragma once

#include <cstdint>

#include "input_readers.h"
#include "output_files.h"

namespace kavren_rate {

// A run of records in a spool file: records `first_record` + 1 on, `count`
// of them, at `offset` of spool file number `file`.
struct spool_segment {
    std::uint64_t first_record = 0;
    std::uint64_t count = 0;
    std::uint64_t offset = 0;
    std::uint32_t file = 0;
};

// Where the checked records are: the spool files, and their segments in
// record order.
struct spool_map {
    const int* files = nullptr;
    const spool_segment* segments = nullptr;
    std::uint64_t segment_count = 0;
};

// An unnamed file in TMPDIR (or /tmp): nothing of it is left however the
// run ends. The parent's, before the workers are forked. False, with a
// message, when none can be made (naming a lower --jobs when the run of
// `workers` lacks descriptors).
bool open_spool(output_file& spool, unsigned workers);

// Says that the spool file could not be written, after `records` records
// were spooled to it: for a disk or a limit too small, the folder and the
// room the spool needs (53 bytes a record).
void say_spool_failure(const output_file& spool, std::uint64_t records);

// Reads `count` spooled rows from record `first` + 1 on into `rows`; false
// when they are not all there. Runs in the process that rates: a worker, or
// the parent without workers.
bool read_spooled_rows(const spool_map& spool, std::uint64_t first, std::uint64_t count, cdr_bytes* rows);

}  // namespace kavren_rate
