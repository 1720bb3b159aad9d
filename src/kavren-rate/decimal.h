// Whole numbers as operators and files write them: plain decimal digits,
// any number of leading zeros, never octal or hexadecimal. One reading for
// the input's number fields and for the numeric options alike.
#pragma once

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
inline decimal parse_decimal(std::string_view text, std::uint64_t largest) {
    if (text.empty()) return {decimal::not_whole, 0};
    std::uint64_t value = 0;
    bool above = false;
    for (char c : text) {
        if (c < '0' || c > '9') return {decimal::not_whole, 0};
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (above || digit > largest || value > (largest - digit) / 10) {
            above = true;
        } else {
            value = value * 10 + digit;
        }
    }
    return above ? decimal{decimal::too_large, 0} : decimal{decimal::good, value};
}

}  // namespace kavren_rate
