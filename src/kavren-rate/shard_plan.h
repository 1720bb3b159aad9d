// A shard's run from its plan: the options of shard K, its inputs, the
// options the plan binds, its part of the CDR file, and its outputs and
// journal in the parts folder, which `kavren-rate merge` joins into the
// outputs of one run.
//
// Threads: the parent's main thread.
#pragma once

#include "options.h"
#include "plan_file.h"

namespace kavren_rate {

// The options of shard `opts.shard` of a plan already read, whose folder
// is `opts.parts_dir`; for a command that looks at every shard, the plan
// read once, not once a shard. False, with a message, when the plan has no
// such shard.
bool shard_options(const shard_plan& plan, options& opts);

// The same for shard `opts.shard`, read from the plan's file: its head and
// the shard's own line only (read_plan_shard). False, with a message.
bool plan_shard_options(options& opts);

}  // namespace kavren_rate
