// A numeric option read as decimal whatever its leading zeros: CLI11 on its
// own takes "010" as octal 8, and "00000009" as no number at all.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <type_traits>

#include "decimal.h"

namespace kavren_rate {

// The help shows the range and, when the target already holds a number in
// it, that number as the default; a target outside the range (none given)
// leaves the default to the description.
template <typename Number>
std::string with_range(const std::string& description, const Number& target, std::uint64_t least, std::uint64_t largest) {
    std::string text = description + " (" + std::to_string(least) + " to " + std::to_string(largest);
    bool in_range = true;
    if constexpr (std::is_signed_v<Number>) in_range = target >= 0;
    if (in_range && static_cast<std::uint64_t>(target) >= least && static_cast<std::uint64_t>(target) <= largest) {
        text += "; default: " + std::to_string(target);
    }
    return text + ")";
}

template <typename Number>
CLI::Option* add_decimal_option(CLI::App& app, const std::string& name, Number& target, std::uint64_t least,
                                std::uint64_t largest, const std::string& description) {
    CLI::Option* option = app.add_option_function<std::string>(
        name, [&target, largest](const std::string& text) { target = static_cast<Number>(parse_decimal(text, largest).value); },
        with_range(description, target, least, largest));
    option->type_name("UINT");
    option->option_text("N");
    option->check(CLI::Validator(
        [least, largest](const std::string& text) -> std::string {
            const decimal number = parse_decimal(text, largest);
            if (number.status == decimal::not_whole) return "Value " + text + " is not a whole number";
            if (number.status == decimal::too_large || number.value < least) {
                return "Value " + text + " not in range " + std::to_string(least) + " to " + std::to_string(largest);
            }
            return "";
        },
        "", "decimal"));
    return option;
}

}  // namespace kavren_rate
