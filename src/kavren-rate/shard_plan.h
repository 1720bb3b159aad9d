// A plan of shards: the CDR file cut into parts of whole --batch groups,
// each rated by a kavren-rate of its own (`--parts DIR --shard K`), and the
// file in the parts folder that says where each part is and binds it to the
// inputs, the module and the options, so that no shard rates against
// anything else. The parts folder also holds each shard's outputs and
// journal, which `kavren-rate merge` joins into the outputs of one run.
#pragma once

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
    std::uint64_t cdrs_size = 0;
    std::string format = "csv";
    std::string delimiter = ",";
    unsigned checkpoint = 8;
    unsigned batch = 8;
    std::uint32_t posted = 0;
    std::string module_path;
    std::uint64_t records = 0;
    std::vector<cdr_range> shards;  // in file order; each holds the digests too
};

// The plan's file in the parts folder, and a shard's part of an output:
// "DIR/shard-K.report", ".bills", ".rejects", ".journal", ".problems".
std::string plan_path(const std::string& parts_dir);
std::string part_name(unsigned shard, const char* kind);
std::string part_path(const std::string& parts_dir, unsigned shard, const char* kind);

// Writes the plan into the folder (made if missing). A folder that already
// holds a plan is used only when that plan is the same one; another is
// refused, so that no shard's parts are mixed with another plan's. False,
// with a message.
bool write_plan(const std::string& parts_dir, const shard_plan& plan);

// Reads the folder's plan; false, with a message, when there is none or it
// is damaged.
bool read_plan(const std::string& parts_dir, shard_plan& plan);

// The options of shard `opts.shard` of the plan in `opts.parts_dir`: its
// inputs, the options the plan binds, its part of the CDR file, and its
// outputs and journal in the parts folder. False, with a message.
bool plan_shard_options(options& opts);

// The same from a plan already read (`opts.parts_dir` its folder), for a
// command that looks at every shard: the plan read once, not once a shard.
bool shard_options(const shard_plan& plan, options& opts);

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

}  // namespace kavren_rate
