// Shard numbers as Slurm's --array takes them, for the shards to submit.
#pragma once

#include <string>
#include <vector>

namespace kavren_rate {

// "0,3-5": runs of consecutive numbers as ranges, in the order given.
std::string array_list(const std::vector<unsigned>& shards);

}  // namespace kavren_rate
