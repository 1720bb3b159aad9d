// Whole numbers as operators and files write them: plain decimal digits,
// any number of leading zeros, never octal or hexadecimal. One reading for
// the input's number fields and for the numeric options alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavren_rate {

struct decimal {
    enum { good, not_whole, too_large } status;
    std::uint64_t value;  // when good
};

// `text` as a decimal number no larger than `largest`. Anything but digits
// (a sign, a space, a point, nothing at all) is not a whole number, however
// long; digits alone that come to more than `largest` are too large, however
// many there are.
// Inline: it runs for every number of every record.
[[gnu::always_inline]] inline decimal parse_decimal(std::string_view text, std::uint64_t largest) {
    if (text.empty()) return {decimal::not_whole, 0};
    const auto digit_at = [text](std::size_t at) { return static_cast<unsigned char>(text[at]) - unsigned{'0'}; };
    std::uint64_t value = 0;
    std::size_t at = 0;
    // Nineteen digits, whatever they are, stay below 2^64: the sum needs no
    // test up to there.
    for (const std::size_t quick = std::min<std::size_t>(text.size(), 19); at < quick; ++at) {
        const unsigned digit = digit_at(at);
        if (digit > 9) return {decimal::not_whole, 0};
        value = value * 10 + digit;
    }
    bool above = false;  // past 2^64 - 1: the value is no longer kept
    for (; at < text.size(); ++at) {
        const unsigned digit = digit_at(at);
        if (digit > 9) return {decimal::not_whole, 0};
        if (above || value > (UINT64_MAX - digit) / 10) {
            above = true;
        } else {
            value = value * 10 + digit;
        }
    }
    return above || value > largest ? decimal{decimal::too_large, 0} : decimal{decimal::good, value};
}

}  // namespace kavren_rate
