// The CDR file a plan was made from, found again by a shard and the merge:
// by its size, inode and last write, as the plan recorded them.
//
// Threads: the parent's main thread.
#pragma once

#include <sys/stat.h>

#include <string>

#include "options.h"

namespace kavren_rate {

// Whether the CDR file, by its status `now`, is the one the plan was made
// from: its size, inode and last write (a shared file system gives each
// node a device number of its own, so the device is not compared). False,
// with a message naming what changed, then `outcome`.
bool cdrs_as_planned(const cdr_range& planned, const std::string& path, const std::string& parts_dir,
                     const struct stat& now, const char* outcome);

}  // namespace kavren_rate
