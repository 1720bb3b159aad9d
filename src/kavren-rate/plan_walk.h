// A plan's walk of the CDR file, once and in parallel, as the first pass
// walks its pieces: each piece's quotes and line ends (scan tasks), then
// its records (count tasks), then the byte where each shard's first record
// begins and the digest of each shard's part (digest tasks). A quoted field
// that holds a line end never splits a record, and blank lines are no
// records, as in the first pass. A fixed-length records file needs no walk.
#pragma once

#include "pass_tasks.h"
#include "plan_file.h"
#include "worker_pool.h"

namespace kavren_rate {

// The parent's: the shards of `plan` (plan.shards.size() of them, already
// there) filled from the CDR file `in.cdrs_fd`, with first records that are
// multiples of plan.batch. False, with a message.
bool walk_plan(crew& c, const pass_input& in, shard_plan& plan);

// A worker's part (the parent's without workers): the records of a piece
// from its first start of records to the next piece's (count), or the
// digest of a shard's part (digest).
task_reply count_piece_records(const pass_input& in, const task& t);
task_reply digest_part(const pass_input& in, const task& t);

}  // namespace kavren_rate
