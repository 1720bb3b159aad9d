// `kavren-rate plan`: the CDR file walked by workers and cut into shards of
// whole --batch groups, the plan written into the parts folder.
#pragma once

#include "options.h"

namespace kavren_rate {

// The parent's main thread. Returns the exit status.
int plan(const plan_options& opts);

}  // namespace kavren_rate
