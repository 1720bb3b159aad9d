// Fixed-digit numbers: every quantity is a whole number held in an item of
// fixed width and decimal capacity. Reading takes the whole value of the
// bytes; storing keeps the low-order digits; showing writes exactly the
// capacity's digits with leading zeros.
//
// The operations are inline: the items' descriptions and capacities are
// constants, so each read, store or show compiles to code for its own width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kavren {

// A big-endian binary field of 1, 2 or 4 bytes at a fixed offset of the
// record that holds it. `digits` is the decimal capacity used when the field
// is stored into or shown; 0 marks a field that has none.
struct binary_item {
    std::size_t offset;
    std::uint8_t width;
    std::uint8_t digits;
    bool is_signed;
};

inline constexpr std::uint64_t powers_of_ten[20] = {1u,
                                                    10u,
                                                    100u,
                                                    1000u,
                                                    10000u,
                                                    100000u,
                                                    1000000u,
                                                    10000000u,
                                                    100000000u,
                                                    1000000000u,
                                                    10000000000u,
                                                    100000000000u,
                                                    1000000000000u,
                                                    10000000000000u,
                                                    100000000000000u,
                                                    1000000000000000u,
                                                    10000000000000000u,
                                                    100000000000000000u,
                                                    1000000000000000000u,
                                                    10000000000000000000u};

// The value kept by an item of `digits` decimal digits: its low-order
// digits. Most values already fit, and skip the division.
constexpr std::uint64_t keep_low_digits(std::uint64_t value, unsigned digits) {
    const std::uint64_t limit = powers_of_ten[digits];
    return value < limit ? value : value % limit;
}

// Whole value of the item's bytes, most significant byte first. Signed items
// are two's complement.
inline std::int64_t read_number(const std::uint8_t* record, binary_item item) {
    const std::uint8_t* b = record + item.offset;
    std::uint64_t value = 0;
    switch (item.width) {
        case 1: value = b[0]; break;
        case 2: value = std::uint64_t{b[0]} << 8 | b[1]; break;
        default: value = std::uint64_t{b[0]} << 24 | std::uint64_t{b[1]} << 16 | std::uint64_t{b[2]} << 8 | b[3]; break;
    }
    if (item.is_signed && (b[0] & 0x80) != 0) {
        return static_cast<std::int64_t>(value) - (std::int64_t{1} << (8 * item.width));
    }
    return static_cast<std::int64_t>(value);
}

// Writes `value` modulo 10^digits into the item's bytes, big-endian.
inline void store_number(std::uint8_t* record, binary_item item, std::uint64_t value) {
    std::uint64_t kept = item.digits != 0 ? keep_low_digits(value, item.digits) : value;
    std::uint8_t* bytes = record + item.offset;
    for (unsigned i = item.width; i-- > 0;) {
        bytes[i] = static_cast<std::uint8_t>(kept & 0xFF);
        kept >>= 8;
    }
}

// Reads the item whole, adds exactly, and stores the sum by store_number.
inline void add_to_number(std::uint8_t* record, binary_item item, std::uint64_t addend) {
    store_number(record, item, static_cast<std::uint64_t>(read_number(record, item)) + addend);
}

// Native working items of the module: same rules, held as plain integers.
inline void store_number(std::uint64_t& item, unsigned digits, std::uint64_t value) {
    item = keep_low_digits(value, digits);
}
inline void add_to_number(std::uint64_t& item, unsigned digits, std::uint64_t addend) {
    item = keep_low_digits(item + addend, digits);
}

inline constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes `value` (below 10^Digits, Digits at most 9) as exactly Digits ASCII
// digits. Splitting into groups of four, then pairs, keeps the divisions
// independent of one another instead of one long chain.
template <unsigned Digits>
inline char* show_small_number(char* out, std::uint32_t value) {
    static_assert(Digits >= 1 && Digits <= 9);
    if constexpr (Digits > 4) {
        show_small_number<Digits - 4>(out, value / 10000);
        return show_small_number<4>(out + Digits - 4, value % 10000);
    } else if constexpr (Digits > 2) {
        show_small_number<Digits - 2>(out, value / 100);
        return show_small_number<2>(out + Digits - 2, value % 100);
    } else if constexpr (Digits == 2) {
        std::memcpy(out, digit_pairs + 2 * value, 2);
        return out + 2;
    } else {
        *out = static_cast<char>('0' + value);
        return out + 1;
    }
}

// Writes exactly Digits ASCII digits of value's low-order digits at `out`
// and returns the position after them.
template <unsigned Digits>
inline char* show_number(char* out, std::uint64_t value) {
    static_assert(Digits >= 1 && Digits <= 17);
    value = keep_low_digits(value, Digits);
    if constexpr (Digits <= 9) {
        return show_small_number<Digits>(out, static_cast<std::uint32_t>(value));
    } else {
        constexpr std::uint64_t low_limit = powers_of_ten[8];
        show_small_number<Digits - 8>(out, static_cast<std::uint32_t>(value / low_limit));
        return show_small_number<8>(out + Digits - 8, static_cast<std::uint32_t>(value % low_limit));
    }
}

// Writes the text field's bytes exactly as stored and returns the position
// after them.
inline char* show_text(char* out, const std::uint8_t* text, std::size_t width) {
    std::memcpy(out, text, width);
    return out + width;
}

}  // namespace kavren
