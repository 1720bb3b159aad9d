// The bytes of the CDR file counted and searched a word or a vector at a
// time rather than a byte at a time: the quotes and line ends of a piece,
// and where a CSV line ends. Nothing here depends on the machine's byte
// order: a count is the same whatever order a word's bytes are in, and a
// position is taken from the end of the word that holds the lowest address.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavren_rate {

// ---- Eight bytes in a word -------------------------------------------------

using byte_word = std::uint64_t;
constexpr byte_word byte_ones = 0x0101010101010101u;
constexpr byte_word byte_lows = 0x7F7F7F7F7F7F7F7Fu;

inline byte_word load_word(const char* at) {
    byte_word w;
    std::memcpy(&w, at, sizeof w);
    return w;
}

// The top bit of each byte of `w` that is `c`, and no other bit. The sum
// of a byte's low seven bits and 0x7F never carries into the next byte, so
// no byte's result depends on its neighbours.
inline byte_word bytes_equal(byte_word w, unsigned char c) {
    const byte_word x = w ^ (byte_ones * c);
    return ~(((x & byte_lows) + byte_lows) | x | byte_lows);
}

// Of the bytes flagged in `mask` (a top bit each, not 0), the one at the
// lowest address, as its place in the word's bytes.
inline std::size_t first_flagged(byte_word mask) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<unsigned>(std::countr_zero(mask)) / 8;
    } else {
        return static_cast<unsigned>(std::countl_zero(mask)) / 8;
    }
}

// `mask` without the byte first_flagged() gives.
inline byte_word without_first_flagged(byte_word mask) {
    if constexpr (std::endian::native == std::endian::little) {
        return mask & (mask - 1);
    } else {
        return mask & ~(byte_word{1} << (63 - std::countl_zero(mask)));
    }
}

// The bytes of a word at lower addresses than its place `place` (0 to 7),
// as a mask of whole bytes.
inline byte_word bytes_before(std::size_t place) {
    if constexpr (std::endian::native == std::endian::little) {
        return (byte_word{1} << (8 * place)) - 1;
    } else {
        return ~(~byte_word{0} >> (8 * place));
    }
}

// The first CR, LF or quote in [at, end), or `end`: sixteen bytes at a
// time (a vector's lanes compared at once, then read as two words), then
// a word, then a byte.
inline const char* find_line_end_or_quote(const char* at, const char* end) {
    using lanes = unsigned char __attribute__((vector_size(16)));
    constexpr lanes lf = {'\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n'};
    constexpr lanes cr = {'\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r', '\r'};
    constexpr lanes quote = {'"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"', '"'};
    for (; end - at >= 16; at += 16) {
        lanes here;
        std::memcpy(&here, at, sizeof here);
        const lanes found = reinterpret_cast<lanes>((here == lf) | (here == cr) | (here == quote));
        byte_word halves[2];
        std::memcpy(halves, &found, sizeof halves);
        if (halves[0] != 0) return at + first_flagged(halves[0] & ~byte_lows);
        if (halves[1] != 0) return at + 8 + first_flagged(halves[1] & ~byte_lows);
    }
    for (; end - at >= 8; at += 8) {
        const byte_word w = load_word(at);
        const byte_word found = bytes_equal(w, '\n') | bytes_equal(w, '\r') | bytes_equal(w, '"');
        if (found != 0) return at + first_flagged(found);
    }
    while (at < end && *at != '\n' && *at != '\r' && *at != '"') ++at;
    return at;
}

// ---- Sixteen bytes in a vector ---------------------------------------------

// Sixteen bytes, as the lanes of a vector.
using sixteen_bytes = unsigned char __attribute__((vector_size(16)));

// A comparison's result: a byte of ones for each byte that compared true.
using sixteen_hits = decltype(std::declval<sixteen_bytes>() == std::declval<sixteen_bytes>());

// A bit for each of the sixteen bytes that compared true, the first
// byte's the lowest, from the vector's two words: each byte's top bit
// moved to its place by one multiplication (no two products overlap).
[[gnu::always_inline]] inline unsigned bits_by_words(sixteen_hits hit) {
    std::uint64_t halves[2];
    std::memcpy(halves, &hit, sizeof halves);
    const auto gather = [](std::uint64_t half) {
        if constexpr (std::endian::native == std::endian::big) half = __builtin_bswap64(half);
        return static_cast<unsigned>(((half & 0x8080808080808080u) >> 7) * 0x0102040810204080u >> 56);
    };
    return gather(halves[0]) | gather(halves[1]) << 8;
}

// The same, by the machine's own instruction where it has one.
[[gnu::always_inline]] inline unsigned bits_of(sixteen_hits hit) {
#if defined(__SSE2__)
    return static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(hit)));
#else
    return bits_by_words(hit);
#endif
}

// A piece's quote bytes and line ends, as its bytes are read. Lines end in
// LF, CRLF or a lone CR: a CR is a line end unless an LF follows it, and a
// CR that ends the bytes so far waits in `cr` for the byte after it.
struct quote_count {
    std::uint64_t quotes = 0;
    std::uint64_t line_ends = 0;
    bool cr = false;
};

inline void count_quotes_and_line_ends(quote_count& count, const char* bytes, std::size_t size) {
    if (size == 0) return;
    if (count.cr && bytes[0] != '\n') ++count.line_ends;
    // Each lane of a vector counts what it saw in its byte of each block, up
    // to 255 blocks before the lanes are added up. A block is compared
    // with the bytes one further on too, for the LF after a CR: a block
    // needs the byte after it.
    using lanes = unsigned char __attribute__((vector_size(16)));
    constexpr std::size_t block = sizeof(lanes);
    const auto splat = [](unsigned char c) { return lanes{c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c}; };
    const lanes quote = splat('"'), lf = splat('\n'), cr = splat('\r');
    std::size_t at = 0;
    while (size - at > block) {
        const std::size_t blocks = std::min<std::size_t>((size - at - 1) / block, 255);
        lanes quotes{}, line_ends{}, crs{};
        const std::size_t from = at;
        for (std::size_t b = 0; b < blocks; ++b, at += block) {
            lanes here;
            std::memcpy(&here, bytes + at, block);
            // A comparison gives all ones (-1) in a lane where it holds.
            quotes -= reinterpret_cast<lanes>(here == quote);
            line_ends -= reinterpret_cast<lanes>(here == lf);
            crs |= reinterpret_cast<lanes>(here == cr);
        }
        // The CRs without an LF after them, counted again only where there
        // is a CR at all (most files have none).
        byte_word any_cr[2];
        std::memcpy(any_cr, &crs, sizeof any_cr);
        if ((any_cr[0] | any_cr[1]) != 0) {
            for (std::size_t b = 0, on = from; b < blocks; ++b, on += block) {
                lanes here, next;
                std::memcpy(&here, bytes + on, block);
                std::memcpy(&next, bytes + on + 1, block);
                line_ends -= reinterpret_cast<lanes>((here == cr) & (next != lf));
            }
        }
        for (std::size_t lane = 0; lane < block; ++lane) {
            count.quotes += quotes[lane];
            count.line_ends += line_ends[lane];
        }
    }
    for (; at < size; ++at) {
        count.quotes += bytes[at] == '"';
        count.line_ends += bytes[at] == '\n' || (bytes[at] == '\r' && at + 1 < size && bytes[at + 1] != '\n');
    }
    count.cr = bytes[size - 1] == '\r';
}

}  // namespace kavren_rate
