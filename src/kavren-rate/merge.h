// `kavren-rate merge`: a plan's shards, once every one has finished, joined
// into what one run over the whole file gives: the closing line with the
// whole file's counts, the exit status, and with --report, --bills and
// --rejects the outputs, their parts copied in order, each digested as it is
// copied.
#pragma once

#include "options.h"

namespace kavren_rate {

// The parent's, and the whole command. Returns the exit status: 2 when a
// shard is missing or unfinished (naming them as an --array list) or the
// input has problems (as one run reports them), else 0 or 1 as one run.
int merge(const merge_options& opts);

}  // namespace kavren_rate
