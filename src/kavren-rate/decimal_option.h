// A numeric option read as decimal whatever its leading zeros: CLI11 on its
// own takes "010" as octal 8, and "00000009" as no number at all.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "decimal.h"

namespace kavren_rate {

template <typename Number>
CLI::Option* add_decimal_option(CLI::App& app, const std::string& name, Number& target, std::uint64_t least,
                                std::uint64_t largest, const std::string& description) {
    CLI::Option* option = app.add_option_function<std::string>(
        name, [&target, largest](const std::string& text) { target = static_cast<Number>(parse_decimal(text, largest).value); },
        description);
    option->type_name("UINT");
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
