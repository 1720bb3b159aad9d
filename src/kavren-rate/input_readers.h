// kavren-rate's input readers: tariff and CDR files, as CSV or as fixed-length
// records in the block's own row layouts, checked whole before any rating.
// They run wherever the input is checked: in the parent, and in a worker
// for the pieces it checks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "rating_options.h"
#include "shared/shared_block.h"
#include "stream_digest.h"

namespace kavren_rate {

using tariff_bytes = std::array<std::uint8_t, kavren::tariff_row::size>;
using cdr_bytes = std::array<std::uint8_t, kavren::cdr_row::size>;

// A row whose duration has more than nine digits: the module takes it, and
// the run says so at its end.
inline bool long_duration(const cdr_bytes& row) {
    return kavren::read_unsigned(row.data(), kavren::cdr_row::duration) >= kavren::powers_of_ten[9];
}


// Problems found in the input, as "FILE:LINE: FIELD: what is wrong". Only
// the first `shown_limit` are kept; `count` counts them all.
struct input_problems {
    static constexpr std::size_t shown_limit = 20;
    std::vector<std::string> shown;
    std::size_t count = 0;

    void add(std::string_view file, std::size_t line, std::string_view field, std::string_view what);
};

// The problems shown, as a task's reply carries them in its slot: each as
// its length (4 bytes) and its text. put_shown_problems returns the byte
// after the last; take_shown_problems adds `shown` of them at `at` to
// `into` (as many as it shows) and `count` to its count.
char* put_shown_problems(char* at, const input_problems& problems);
void take_shown_problems(const char* at, std::size_t shown, std::size_t count, input_problems& into);

// The line that ends a run refused for problems in its input: "N problems
// in the input; nothing rated".
void say_problem_count(const input_problems& problems);

// Where a reader takes its bytes from. Every byte read is also fed to
// `digest`, when there is one, so that a run can be bound to its input.
// Without `in`, the bytes from `offset` to `end` of the file `fd`.
struct input_source {
    std::FILE* in;
    input_digest* digest = nullptr;
    char delimiter = ',';  // CSV only
    bool plain_lines = true;  // CSV: lines without quotes split without libcsv (csv_lines.h)
    bool swept_lines = true;  // with it: good ones checked straight into their rows, not split first
    bool usual_order_lines = true;  // with it: those of the usual columns by a sweep of their own
    bool read_failed = false;
    int read_errno = 0;
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
    // Bumped after each read, when set: a worker's sign of life.
    std::atomic<std::uint64_t>* progress = nullptr;
    // CDRs as CSV, when set: a line swept into its row is swept straight
    // into the row at *row_place (a row_run's next).
    std::uint8_t* const* row_place = nullptr;
};

// No field of either file is longer than 14 bytes. A quoted CSV field still
// open at a line end after more than the first bound, or a record longer
// than the second (more than any record of such fields can be, quoted and
// spaced), is refused at once. Spaces around a field and a number's leading
// zeros are bounded by the record alone.
constexpr std::size_t csv_field_bound = 128;
constexpr std::size_t csv_record_bound = 4096;

// The header of a CSV file, as read: which field holds each column.
struct csv_header {
    static constexpr std::size_t max_columns = 8;
    bool have = false;
    bool names_none = false;  // a file without its header: its rows only counted
    std::size_t width = 0;
    std::array<int, max_columns> position_of{};
};

// Appends the rows of a tariff file (one to five of them) to `tariffs`.
void read_tariffs(std::string_view file, input_source& source, input_format format, std::vector<tariff_bytes>& tariffs,
                  input_problems& problems);

// Hands each good row of a CDR file (any number of them) to `on_row`, in
// file order, without holding the file. Rows after a problem are still
// checked, and still handed on: the caller decides what to do with them.
using cdr_sink = void (*)(const cdr_bytes& row, void* context);
void read_cdrs(std::string_view file, input_source& source, input_format format, cdr_sink on_row, void* context,
               input_problems& problems);

// The CDR file's start, up to the end of the first line that completes its
// header outside quotes: its rows are handed on and `header` is filled.
// Returns the bytes taken and sets `lines` to their lines; `whole_file`
// says that the walk took the whole file or stopped at a CSV error, so
// there is nothing after it to read.
std::uint64_t read_cdr_header(std::string_view file, input_source& source, csv_header& header, cdr_sink on_row,
                              void* context, input_problems& problems, bool& whole_file, std::size_t& lines);

// A taker of CDR rows that keeps them one after another where it says:
// each row is copied to `next` (room for `left` more, one at least), and
// `full` is called when `left` comes to 0, to take them and say where the
// next go. A row so handed on costs no call. Runs where the rows are read.
struct row_run {
    std::uint8_t* next = nullptr;
    unsigned left = 0;
    std::uint64_t taken = 0;  // rows handed on, in all
    void (*full)(row_run& run) = nullptr;
    void* owner = nullptr;  // the taker's, for `full`
};

inline void put_in_run(row_run& run, const cdr_bytes& row) {
    if (row.data() != run.next) std::memcpy(run.next, row.data(), row.size());  // else swept there
    run.next += row.size();
    ++run.taken;
    if (--run.left == 0) run.full(run);
}

// The rows of a range of a fixed-length records file with
// `records_before` records before it.
void read_cdr_records(std::string_view file, input_source& source, std::size_t records_before, cdr_sink on_row,
                      void* context, input_problems& problems);

// The rows of a CSV range that starts at a record boundary after the
// header, with `lines_before` lines before it. False when the walk stopped
// at a CSV error: nothing after it counts.
bool read_cdr_range(std::string_view file, input_source& source, csv_header& header, std::size_t lines_before,
                    cdr_sink on_row, void* context, input_problems& problems);

// The same two, their rows handed to `run`.
void read_cdr_records(std::string_view file, input_source& source, std::size_t records_before, row_run& run,
                      input_problems& problems);
bool read_cdr_range(std::string_view file, input_source& source, csv_header& header, std::size_t lines_before,
                    row_run& run, input_problems& problems);

}  // namespace kavren_rate
