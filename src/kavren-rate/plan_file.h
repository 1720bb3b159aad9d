// A plan of shards and its file in the parts folder: the CDR file cut into
// parts of whole --batch groups, each rated by a kavren-rate of its own
// (`--parts DIR --shard K`), and the file that says where each part is and
// binds it to the inputs, the module and the options, so that no shard
// rates against anything else.
//
// Threads: the parent's main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"
#include "parts_folder.h"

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

// Writes the plan into the held folder: a head (the inputs, the options,
// the module, the CDR file's status, closed by its own check line), one
// line of a fixed width a shard, each with a check of its own, and a check
// line over it all. A folder that already holds a plan is used only when
// that plan is the same one (`same`: nothing changed); another is refused,
// so that no shard's parts are mixed with another plan's. False, with a
// message.
bool write_plan(const parts_folder& folder, const shard_plan& plan, bool& same);

// Reads the whole plan, once, and checks all of it; false, with a message,
// when there is none or it is damaged or of another format.
bool read_plan(const std::string& parts_dir, shard_plan& plan);

// Reads the plan's head and shard `shard`'s own line only, each checked,
// so that a shard's start does not grow with the number of shards: the
// line lands in plan.shards[shard]. False, with a message, when the plan
// has no such shard.
bool read_plan_shard(const std::string& parts_dir, int shard, shard_plan& plan);

}  // namespace kavren_rate
