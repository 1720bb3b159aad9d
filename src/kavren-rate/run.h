// A whole run of kavren-rate: the files checked and locked, the workers
// started, the first pass, the journal read and the outputs checked against
// it, the module loaded everywhere, the outputs opened, the second pass and
// the end, with the exit status that tells how it went.
#pragma once

#include "options.h"

namespace kavren_rate {

// The parent's main thread. Returns the exit status.
int run(const options& opts);

}  // namespace kavren_rate
