// The first pass: the whole input checked before anything is rated, the
// CDRs counted and spooled, in the block's row form, to unnamed files. A
// CDR file that can be read at any offset is checked in pieces, by the
// workers when there are any; standard input is read in one stream.
#pragma once

#include "options.h"
#include "rate_input.h"
#include "workers.h"
#include "writer.h"

namespace kavren_rate {

// An unnamed file in TMPDIR (or /tmp): nothing of it is left however the
// run ends. False, with a message, when none can be made.
bool open_spool(output_file& spool);

// Reads the tariffs into the crew's shared state and the CDRs into its
// spool files and segments, feeding `digest` (when not null) every input
// byte in file order. Returns -1 when the input is good, else the exit
// status, with the problems on standard error.
int check_input(crew& c, const options& opts, input_digest* digest, std::uint64_t& records);

// A worker's part: the quotes and line ends of a piece of the CDR file
// (scan), or the piece's records checked and spooled (check).
task_reply scan_piece(const crew& c, const task& t);
task_reply check_piece(const crew& c, const task& t, output_file& spool, std::uint32_t spool_file);

}  // namespace kavren_rate
