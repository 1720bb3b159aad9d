// What every process of a run shares, in the pool's shared memory: the
// tariffs and the CSV header, read by the parent; the spool's segments, and
// the CDR file's checked pieces, filled in record order as the first pass
// takes its pieces. The parent fills a part before it hands out the first
// task that reads it.
#pragma once

#include <cstdint>

#include "cdr_pieces.h"
#include "input_readers.h"
#include "rating/rating.h"
#include "spool.h"

namespace kavren_rate {

constexpr std::size_t max_segments = 4096 + 2;

// A piece read again holds at least `least_piece_bytes`, more in a file too
// large for that many of them to fit the table: the table stays one size,
// whatever the input.
constexpr std::uint64_t least_piece_bytes = 8 << 10;
constexpr std::uint64_t piece_table_bytes = std::uint64_t{1} << 16;  // pieces of the least size, at most
constexpr std::size_t max_cdr_pieces = piece_table_bytes + max_segments;

// The bytes of each piece the second pass reads again, in a file of `size`.
inline std::uint64_t reread_piece_bytes(std::uint64_t size) {
    return size / piece_table_bytes + 1 > least_piece_bytes ? size / piece_table_bytes + 1 : least_piece_bytes;
}

struct shared_state {
    tariff_bytes tariffs[kavren::shared_block::tariff_capacity];
    std::uint32_t tariff_count = 0;
    csv_header header;
    std::uint64_t segment_count = 0;
    spool_segment segments[max_segments];
    std::uint64_t piece_count = 0;
    cdr_piece pieces[max_cdr_pieces];  // left as the kernel gave it (zeros) until filled
};

// Whether a record the module prices begins with no tariff's code, so that
// the module takes row 1 for it, as it does without a word.
inline bool priced_by_row_one(const shared_state& shared, const cdr_bytes& row) {
    if (!kavren::call_type_priced(row.data())) return false;
    for (std::uint32_t t = 0; t < shared.tariff_count; ++t) {
        if (kavren::tariff_code_matches(shared.tariffs[t].data(), row.data() + kavren::cdr_row::id_offset)) return false;
    }
    return true;
}

// The shared state in the pool's shared area (`crew::shared_area`).
inline shared_state& shared_in(void* area) { return *static_cast<shared_state*>(area); }

}  // namespace kavren_rate
