/*
 * Moves numbers between big-endian record fields, integers and ASCII digits; decimal capacity
 * limits what is stored, not what is read.
 */
#include "shared/fixed_digits.h"

#include <cstring>

namespace kavren {

std::int64_t read_number(const std::uint8_t* record, binary_item item) {
    const std::uint8_t* bytes = record + item.offset;
    std::uint64_t value = 0;
    // Bytes 0x01 0x2C give 1 * 256 + 44 = 300.
    for (unsigned i = 0; i < item.width; ++i) value = (value << 8) | bytes[i];
    if (item.is_signed && (bytes[0] & 0x80) != 0) {
        // Two signed bytes 0xFF 0xFE read as 65534, less 65536 gives -2.
        return static_cast<std::int64_t>(value) - (std::int64_t{1} << (8 * item.width));
    }
    return static_cast<std::int64_t>(value);
}

void store_number(std::uint8_t* record, binary_item item, std::uint64_t value) {
    // The cut is decimal and precedes the byte split: at 4 digits, 12345 is stored as 2345.
    std::uint64_t kept = item.digits != 0 ? keep_low_digits(value, item.digits) : value;
    std::uint8_t* bytes = record + item.offset;
    for (unsigned i = item.width; i-- > 0;) {
        bytes[i] = static_cast<std::uint8_t>(kept & 0xFF);
        kept >>= 8;
    }
}

void add_to_number(std::uint8_t* record, binary_item item, std::uint64_t addend) {
    // A full item wraps: at 4 digits, 9999 plus 1 leaves 0.
    std::uint64_t whole = static_cast<std::uint64_t>(read_number(record, item));
    store_number(record, item, whole + addend);
}

char* show_number(char* out, std::uint64_t value, unsigned digits) {
    // Filling from the right pads with zeros and drops excess high digits: 1234 in 3 digits shows
    // "234".
    for (unsigned i = digits; i-- > 0;) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + digits;
}

char* show_text(char* out, const std::uint8_t* text, std::size_t width) {
    // No terminator is written, so the returned position marks the end.
    std::memcpy(out, text, width);
    return out + width;
}

}  // namespace kavren
