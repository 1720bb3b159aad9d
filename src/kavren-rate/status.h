// `kavren-rate status`: where each shard of a plan stands (finished,
// running, failed, not started), the counts so far, and the shards still
// to submit, as lines an operator's script can act on. It reads the plan
// once and of each shard its journal's header and last entry only, so it
// stays cheap at thousands of shards, and it writes nothing.
#pragma once

#include "options.h"

namespace kavren_rate {

// The parent's, and the whole command. A shard's journal is probed with a
// shared lock held for two reads: a shard that starts meanwhile waits for
// it (lock_files), never fails. Returns 0 once the plan could be read,
// else 2.
int status(const status_options& opts);

}  // namespace kavren_rate
