// The problems a shard found in its part of the input, kept in the parts
// folder (DIR/shard-K.problems) for the merge, which says them as one run
// would.
//
// Threads: the parent's main thread.
#pragma once

#include <sys/stat.h>

#include <string>

#include "input_readers.h"

namespace kavren_rate {

// A shard that found problems in its part of the input keeps them for the
// merge: the first it showed, their count, and whether a CSV error ended
// the walk there (nothing after it counts, as in one run). Written whole
// or not at all; read_problems says whether there is such a file.
bool write_problems(const std::string& parts_dir, unsigned shard, const input_problems& problems, bool walk_ended);
bool read_problems(const std::string& parts_dir, unsigned shard, input_problems& problems, bool& walk_ended,
                   bool& found);

// A shard whose part reads without problems now removes those an earlier
// attempt kept. False, with a message, when a file there cannot be removed.
bool remove_problems(const std::string& parts_dir, unsigned shard);

// Whether a shard's problems file still holds beside its journal: one last
// written before the journal was found by an attempt before the one that
// wrote the journal, which read the part again (a tie is the journal's).
bool problems_still_hold(const struct stat& problems, const struct stat& journal);

}  // namespace kavren_rate
