/*
 * Writes shard numbers as a comma-separated list, joining neighbours into ranges in a single walk.
 */
#include "slurm_array.h"

namespace kavren_rate {

std::string array_list(const std::vector<unsigned>& shards) {
    std::string list;
    for (std::size_t i = 0; i < shards.size();) {
        std::size_t j = i;
        while (j + 1 < shards.size() && shards[j + 1] == shards[j] + 1) ++j;
        if (!list.empty()) list += ',';
        list += std::to_string(shards[i]);
        if (j > i) list += '-' + std::to_string(shards[j]);
        // For 0,3,4,5 the second turn has i=1, j=3: "3-5" is added.
        i = j + 1;
    }
    return list;
}

}  // namespace kavren_rate
