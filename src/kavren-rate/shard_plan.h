// A plan of shards: the CDR file cut into parts of whole --batch groups,
// each rated by a kavren-rate of its own (`--parts DIR --shard K`), and the
// file in the parts folder that says where each part is and binds it to the
// inputs, the module and the options, so that no shard rates against
// anything else. The parts folder also holds each shard's outputs and
// journal, which `kavren-rate merge` joins into the outputs of one run.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "input_readers.h"
#include "journal.h"
#include "options.h"

namespace kavren_rate {

struct shard_plan {
    std::string tariffs_path;  // made absolute, so that a shard may run anywhere
    std::string cdrs_path;
    // The inputs as the plan's command named them, as one run's messages
    // name them.
    std::string tariffs_named;
    std::string cdrs_named;
    // The CDR file as the plan found it, which every shard and the merge
    // must find again: its size, device and inode, last write.
    std::uint64_t cdrs_size = 0;
    std::uint64_t cdrs_device = 0;
    std::uint64_t cdrs_inode = 0;
    std::int64_t cdrs_modified[2] = {};  // seconds and nanoseconds
    rating_options rating;
    std::string module_path;  // absolute
    std::uint64_t records = 0;
    std::uint64_t module_digest[2] = {};
    std::uint64_t tariffs_digest[2] = {};
    std::uint64_t header_end = 0;
    std::uint64_t header_digest[2] = {};  // of the CSV header's bytes, so that a shard can tell them from its part's
    std::vector<cdr_range> shards;  // in file order; each holds the digests and the file's status too
};

// The plan's file in the parts folder, and a shard's part of an output:
// "DIR/shard-K.report", ".bills", ".rejects", ".journal", ".problems".
std::string plan_path(const std::string& parts_dir);
std::string part_name(unsigned shard, const char* kind);
std::string part_path(const std::string& parts_dir, unsigned shard, const char* kind);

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

// The plan's file: a head (the inputs, the options, the module, the CDR
// file's status, closed by its own check line), one line of a fixed width
// a shard, each with a check of its own, and a check line over it all.
std::string plan_file_text(const shard_plan& plan);

// Writes the plan into the held folder. A folder that already holds a
// plan is used only when that plan is the same one (`same`: nothing
// changed); another is refused, so that no shard's parts are mixed with
// another plan's. False, with a message.
bool write_plan(const parts_folder& folder, const shard_plan& plan, bool& same);

// Reads the whole plan, once, and checks all of it; false, with a message,
// when there is none or it is damaged or of another format.
bool read_plan(const std::string& parts_dir, shard_plan& plan);

// The options of shard `opts.shard` of a plan already read, whose folder
// is `opts.parts_dir`: its inputs, the options the plan binds, its part of
// the CDR file, and its outputs and journal in the parts folder; for a
// command that looks at every shard, the plan read once, not once a shard.
// False, with a message, when the plan has no such shard.
bool shard_options(const shard_plan& plan, options& opts);

// The same for shard `opts.shard`, read from the plan's file: its head and
// the shard's own line only, each checked, so that a shard's start does
// not grow with the number of shards. False, with a message.
bool plan_shard_options(options& opts);

// Whether the CDR file, by its status `now`, is the one the plan was made
// from: its size, inode and last write (a shared file system gives each
// node a device number of its own, so the device is not compared). False,
// with a message naming what changed, then `outcome`.
bool cdrs_as_planned(const cdr_range& planned, const std::string& path, const std::string& parts_dir,
                     const struct stat& now, const char* outcome);

// A shard that found problems in its part of the input keeps them for the
// merge: the first it showed, their count, and whether a CSV error ended
// the walk there (nothing after it counts, as in one run). Written whole
// or not at all; read_problems says whether there is such a file.
bool write_problems(const std::string& parts_dir, unsigned shard, const input_problems& problems, bool walk_ended);
bool read_problems(const std::string& parts_dir, unsigned shard, input_problems& problems, bool& walk_ended,
                   bool& found);

// Shard numbers as Slurm's --array takes them: "0,3-5".
std::string array_list(const std::vector<unsigned>& shards);

// The digests as the plan and messages show them.
std::string digest_text(const std::uint64_t (&digest)[2]);

// A shard whose part reads without problems now removes those an earlier
// attempt kept. False, with a message, when a file there cannot be removed.
bool remove_problems(const std::string& parts_dir, unsigned shard);

// Whether a shard's problems file still holds beside its journal: one last
// written before the journal was found by an attempt before the one that
// wrote the journal, which read the part again (a tie is the journal's).
bool problems_still_hold(const struct stat& problems, const struct stat& journal);

}  // namespace kavren_rate
