// The parts folder of a plan: the names kavren-rate gives the files in it,
// who may write it, and the lock that keeps two plans out of one folder.
//
// Threads: the parent's main thread.
#pragma once

#include <string>

namespace kavren_rate {

// The plan's file in the parts folder, and a shard's part of an output:
// "DIR/shard-K.report", ".bills", ".rejects", ".journal", ".problems".
std::string plan_path(const std::string& parts_dir);
std::string part_name(unsigned shard, const char* kind);
std::string part_path(const std::string& parts_dir, unsigned shard, const char* kind);

// A parts folder holds files by names anyone can guess, which kavren-rate
// opens, writes and removes: one that others may write must be the user's
// own and sticky, so that no one else can take a name there away or put a
// file of their own in its place. Their links and other files planted at
// its names are refused as each is opened. False, with a message.
bool parts_folder_safe(const std::string& dir);

// A parts folder held by the plan being made: made if it was missing, and
// locked (through DIR/plan.lock) from before the walk to the plan's
// rename, so that of two plans into one folder only one is made.
struct parts_folder {
    std::string dir;
    bool made = false;  // by this plan, so removed again if it fails
    int lock_fd = -1;
};

// False, with a message, when another plan is being made there, or the
// folder's file system refuses locks (then nothing is left of it).
bool hold_parts_folder(const std::string& parts_dir, parts_folder& folder);

// The lock given back (its file removed); a folder this plan made goes
// too unless the plan was written (`planned`).
void release_parts_folder(parts_folder& folder, bool planned);

}  // namespace kavren_rate
