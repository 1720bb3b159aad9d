// The first pass: the whole input checked before anything is rated, the
// CDRs counted and spooled, in the block's row form, to an unnamed file.
#pragma once

#include <vector>

#include "options.h"
#include "rate_input.h"
#include "writer.h"

namespace kavren_rate {

struct check_pass {
    std::uint64_t records = 0;
    output_file spool;
};

// Reads the tariffs into `tariffs` and the CDRs into the spool, feeding
// `digest` (when not null) every input byte. Returns -1 when the input is
// good, else the exit status, with the problems on standard error.
int check_input(const options& opts, input_digest* digest, std::vector<tariff_bytes>& tariffs, check_pass& checked);

}  // namespace kavren_rate
