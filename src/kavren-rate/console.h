// kavren-rate's standard error: on a terminal the progress count is
// rewritten in place at the start of a line ("\r..."), and any other
// message first ends that line, so that it stands on a line of its own.
// (The report on standard output is written by the ordered writer, which
// keeps the reason of a failed write for the run to stop on.)
#pragma once

namespace kavren_rate {

// Puts the stream in place of the C library's stderr. Called once the
// runtime has started.
bool take_console();

}  // namespace kavren_rate
