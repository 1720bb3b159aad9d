// Fixed-digit numbers: every quantity is a whole number held in an item of
// fixed width and decimal capacity. Reading takes the whole value of the
// bytes; storing keeps the low-order digits; showing writes exactly the
// capacity's digits with leading zeros.
#pragma once

#include <cstddef>
#include <cstdint>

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

// 10 to the power n, for n from 0 to 19.
constexpr std::uint64_t power_of_ten(unsigned n) {
    std::uint64_t p = 1;
    while (n-- > 0) p *= 10;
    return p;
}

// The value kept by an item of `digits` decimal digits: its low-order digits.
constexpr std::uint64_t keep_low_digits(std::uint64_t value, unsigned digits) {
    return value % power_of_ten(digits);
}

// Whole value of the item's bytes, most significant byte first. Signed items
// are two's complement.
std::int64_t read_number(const std::uint8_t* record, binary_item item);

// Writes `value` modulo 10^digits into the item's bytes, big-endian.
void store_number(std::uint8_t* record, binary_item item, std::uint64_t value);

// Reads the item whole, adds exactly, and stores the sum by store_number.
void add_to_number(std::uint8_t* record, binary_item item, std::uint64_t addend);

// Native working items of the module: same rules, held as plain integers.
inline void store_number(std::uint64_t& item, unsigned digits, std::uint64_t value) {
    item = keep_low_digits(value, digits);
}
inline void add_to_number(std::uint64_t& item, unsigned digits, std::uint64_t addend) {
    item = keep_low_digits(item + addend, digits);
}

// Writes exactly `digits` ASCII digits of value's low-order digits at `out`
// and returns the position after them.
char* show_number(char* out, std::uint64_t value, unsigned digits);

// Writes the text field's bytes exactly as stored and returns the position
// after them.
char* show_text(char* out, const std::uint8_t* text, std::size_t width);

}  // namespace kavren
