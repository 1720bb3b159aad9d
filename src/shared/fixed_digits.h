// Fixed-digit numbers: every quantity is a whole number held in an item of
// fixed width and decimal capacity. Reading takes the whole value of the
// bytes; storing keeps the low-order digits; showing writes exactly the
// capacity's digits with leading zeros.
//
// Showing copies digits four bytes at a time, so a number may overwrite up
// to three bytes after its digits: a line is built from left to right, and
// its next piece writes over them (the last piece of a line is text).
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

// The three digits of each number from 0 to 999, in entries of four bytes
// (the fourth unused), so that each group of digits is one four-byte copy.
struct digit_table {
    char entries[1000 * 4];
};
inline constexpr digit_table digit_triples = [] {
    digit_table table{};
    for (unsigned i = 0; i < 1000; ++i) {
        table.entries[4 * i] = static_cast<char>('0' + i / 100);
        table.entries[4 * i + 1] = static_cast<char>('0' + i / 10 % 10);
        table.entries[4 * i + 2] = static_cast<char>('0' + i % 10);
    }
    return table;
}();

// Writes `value` (below 10^Digits, Digits at most 9) as exactly Digits ASCII
// digits, in groups of three from the table and without dividing; up to
// three bytes after them are overwritten. value
// times `factor` is value / 10^(Digits - first) in binary with fraction_bits
// bits after the point: its whole part is the first group (of `first`
// digits), and each next group is the whole part of the fraction left times
// 1000. The factor is rounded up, so the product overstates by less than
// value / 2^fraction_bits; as value * 10^(Digits - first) stays below
// 2^fraction_bits up to 9 digits, that excess, even grown a thousandfold
// with each group, never reaches the next digit.
template <unsigned Digits>
inline char* show_small_number(char* out, std::uint32_t value) {
    static_assert(Digits >= 1 && Digits <= 9);
    constexpr unsigned first = (Digits - 1) % 3 + 1;
    const char* const table = digit_triples.entries;
    if constexpr (Digits == first) {
        std::memcpy(out, table + 4 * value + 3 - first, 4);
    } else {
        constexpr unsigned fraction_bits = 54;
        constexpr std::uint64_t fraction_mask = (std::uint64_t{1} << fraction_bits) - 1;
        constexpr std::uint64_t factor = (std::uint64_t{1} << fraction_bits) / powers_of_ten[Digits - first] + 1;
        std::uint64_t scaled = value * factor;
        std::memcpy(out, table + 4 * (scaled >> fraction_bits) + 3 - first, 4);
        if constexpr (Digits - first > 3) {
            scaled = (scaled & fraction_mask) * 1000;
            std::memcpy(out + first, table + 4 * (scaled >> fraction_bits), 4);
        }
        scaled = (scaled & fraction_mask) * 1000;
        std::memcpy(out + Digits - 3, table + 4 * (scaled >> fraction_bits), 4);
    }
    return out + Digits;
}

// Writes exactly Digits ASCII digits of value's low-order digits at `out`
// and returns the position after them; up to three bytes after that are
// overwritten, for the line's next piece to write over.
template <unsigned Digits>
inline char* show_number(char* out, std::uint64_t value) {
    static_assert(Digits >= 1 && Digits <= 18);
    value = keep_low_digits(value, Digits);
    if constexpr (Digits <= 9) {
        return show_small_number<Digits>(out, static_cast<std::uint32_t>(value));
    } else {
        constexpr std::uint64_t low_limit = powers_of_ten[9];
        show_small_number<Digits - 9>(out, static_cast<std::uint32_t>(value / low_limit));
        return show_small_number<9>(out + Digits - 9, static_cast<std::uint32_t>(value % low_limit));
    }
}

// Writes the text field's bytes exactly as stored and returns the position
// after them.
inline char* show_text(char* out, const std::uint8_t* text, std::size_t width) {
    std::memcpy(out, text, width);
    return out + width;
}

}  // namespace kavren
