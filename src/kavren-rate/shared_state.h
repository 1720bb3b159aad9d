// What every process of a run shares, in the pool's shared memory: the
// tariffs and the CSV header, read by the parent; the spool's segments, and
// the CDR file's checked pieces, filled in record order as the first pass
// takes its pieces. The parent fills a part before it hands out the first
// task that reads it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "cdr_pieces.h"
#include "input_readers.h"
#include "quote_scan.h"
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

// The tariffs' codes, each as the first four bytes of its row with the
// fourth cleared, four to a vector; past the last tariff, a word that no
// id's bytes so cleared can be.
using four_words = std::uint32_t __attribute__((vector_size(16)));
constexpr std::uint32_t code_bytes = std::endian::native == std::endian::little ? 0x00FFFFFFu : 0xFFFFFF00u;
struct tariff_codes {
    four_words words[2] = {{~0u, ~0u, ~0u, ~0u}, {~0u, ~0u, ~0u, ~0u}};
};
static_assert(kavren::tariff_row::code_width == 3 && kavren::tariff_row::code_offset + 4 <= kavren::tariff_row::size &&
              kavren::cdr_row::id_width >= 4 && kavren::shared_block::tariff_capacity <= 8);

inline tariff_codes codes_of(const tariff_bytes* tariffs, std::uint32_t count) {
    tariff_codes codes;
    for (std::uint32_t t = 0; t < count; ++t) {
        std::uint32_t code;
        std::memcpy(&code, tariffs[t].data() + kavren::tariff_row::code_offset, sizeof code);
        codes.words[t / 4][t % 4] = code & code_bytes;
    }
    return codes;
}

struct shared_state {
    tariff_bytes tariffs[kavren::shared_block::tariff_capacity];
    std::uint32_t tariff_count = 0;
    tariff_codes codes;  // of the tariffs, made with them
    csv_header header;
    std::uint64_t segment_count = 0;
    spool_segment segments[max_segments];
    std::uint64_t piece_count = 0;
    cdr_piece pieces[max_cdr_pieces];  // left as the kernel gave it (zeros) until filled
};

// Whether a record the module prices begins with no tariff's code, so that
// the module takes row 1 for it, as it does without a word.
// The id's first three bytes are compared with every code at once (as
// kavren::tariff_code_matches compares them with one). Runs where each
// record is checked: in a worker, or in the parent for a stream.
inline bool priced_by_row_one(const tariff_codes& codes, const cdr_bytes& row) {
    if (!kavren::call_type_priced(row.data())) return false;
    std::uint32_t id;
    std::memcpy(&id, row.data() + kavren::cdr_row::id_offset, sizeof id);
    id &= code_bytes;
    const auto found = (codes.words[0] == id) | (codes.words[1] == id);
    return bits_of(reinterpret_cast<sixteen_hits>(found)) == 0;
}
inline bool priced_by_row_one(const shared_state& shared, const cdr_bytes& row) {
    return priced_by_row_one(shared.codes, row);
}

// The shared state in the pool's shared area (`crew::shared_area`).
inline shared_state& shared_in(void* area) { return *static_cast<shared_state*>(area); }

}  // namespace kavren_rate
