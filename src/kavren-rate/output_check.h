// A resume checks what it resumes: each output must still hold the bytes
// the journal recorded, by length and by digest, before anything changes.
#pragma once

#include <cstdint>

#include "stream_digest.h"

namespace kavren_rate {

// Checks the output at `path` (open as `fd`; `missing` when the run found
// no file there) against the journal's last entry: its first `length` bytes
// must give `digest`, and for a finished run they must be all of it. On
// success `running` is the digest of those bytes, for the run to go on
// from. False, with a message naming the file, when the output is missing,
// shorter, longer than a finished run left it, or holds other bytes.
bool check_output(const char* path, int fd, bool missing, std::uint64_t length, const std::uint64_t (&digest)[2],
                  bool finished, input_digest& running);

}  // namespace kavren_rate
