// kavren-rate's input: tariff and CDR files, as CSV or as fixed-length
// records in the block's own row layouts, checked whole before any rating.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/shared_block.h"

namespace kavren_rate {

using tariff_bytes = std::array<std::uint8_t, kavren::tariff_row::size>;
using cdr_bytes = std::array<std::uint8_t, kavren::cdr_row::size>;

enum class input_format { csv, records };

// Problems found in the input, as "FILE:LINE: FIELD: what is wrong". Only
// the first `shown_limit` are kept; `count` counts them all.
struct input_problems {
    static constexpr std::size_t shown_limit = 20;
    std::vector<std::string> shown;
    std::size_t count = 0;

    void add(std::string_view file, std::size_t line, std::string_view field, std::string_view what);
};

// Appends the rows of a tariff file (one to five of them) to `tariffs`.
void read_tariffs(std::string_view file, std::string_view bytes, input_format format, std::vector<tariff_bytes>& tariffs,
                  input_problems& problems);

// Appends the rows of a CDR file (any number) to `cdrs`.
void read_cdrs(std::string_view file, std::string_view bytes, input_format format, std::vector<cdr_bytes>& cdrs,
               input_problems& problems);

}  // namespace kavren_rate
