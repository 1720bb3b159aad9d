// kavren-rate's two console streams. Standard error: on a terminal the
// progress count is rewritten in place at the start of a line ("\r..."),
// and any other message first ends that line, so that it stands on a line
// of its own. Standard output: the report, through a stream that keeps the
// reason of its first failed write, for the run to stop on.
#pragma once

namespace kavren_rate {

// Puts both streams in place of the C library's stdout and stderr. Called
// once the runtime has started; the module writes through stdout as before.
bool take_console();

// The error number of the first write to standard output that failed, or 0.
int console_error();

}  // namespace kavren_rate
