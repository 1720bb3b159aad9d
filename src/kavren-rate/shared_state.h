// What every process of a run shares, in the pool's shared memory: the
// tariffs and the CSV header, read by the parent, and the spool's
// segments, filled in record order as the first pass takes its pieces. The
// parent fills a part before it hands out the first task that reads it.
#pragma once

#include <cstdint>

#include "input_readers.h"
#include "spool.h"

namespace kavren_rate {

constexpr std::size_t max_segments = 4096 + 2;

struct shared_state {
    tariff_bytes tariffs[kavren::shared_block::tariff_capacity];
    std::uint32_t tariff_count = 0;
    csv_header header;
    std::uint64_t segment_count = 0;
    spool_segment segments[max_segments];
};

// The shared state in the pool's shared area (`crew::shared_area`).
inline shared_state& shared_in(void* area) { return *static_cast<shared_state*>(area); }

}  // namespace kavren_rate
