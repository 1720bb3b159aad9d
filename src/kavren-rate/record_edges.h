// Where the records of a CSV file begin and end, found from its bytes
// alone (quotes and line ends), without reading its fields: for the first
// pass's pieces and for a plan's shards. Both run where their task runs: a
// worker, or the parent without workers.
#pragma once

#include <cstdint>
#include <vector>

namespace kavren_rate {

// Where the records after byte `at` begin: `at` itself when a line end
// outside quotes comes just before it, else just after the first such line
// end from it on (or the file's end). `inside` says whether `at` is inside a
// quoted field; `line_ends` counts the line ends skipped. Lines end in LF,
// CRLF or a lone CR, as the walk through the CSV takes them: a CR is a line
// end unless an LF follows it, which is then the line end.
//
// Inside quotes for more than the field bound and a record's bound beyond
// it, the walk through the piece before has already stopped at that field
// (it walks up to here): at the first line end after the field's bound, or
// at the record's bound when no line ends. So nothing after it counts: the
// search ends there, and a stray quote costs each piece after it a few
// kilobytes, not a read of the rest of the file.
bool record_start(int fd, std::uint64_t at, std::uint64_t size, bool inside, std::uint64_t& start,
                  std::uint64_t& line_ends);

// What count_records found from a record's start: the records that ended,
// the line ends passed, and where it stopped (just after the line end of
// the `target`-th record, or the end).
struct record_count {
    std::uint64_t records = 0;
    std::uint64_t line_ends = 0;
    std::uint64_t stop = 0;
};

constexpr std::uint64_t every_record = ~std::uint64_t{0};

// Counts the records from `begin`, a start of records outside quotes, to
// `end`, a start of records too or the file's end (`size`), as the CSV
// walk takes them: a record is a line end outside quotes after more than
// blanks (spaces, and tabs unless they are the delimiter), since the walk
// passes over blank lines. Stops after the `target`-th record, or after the
// first record that ends at or past byte `enough`. False at a read error
// (errno says which). `by_blocks`: bytes without quotes or CRs are
// counted sixteen at a time (false only to test that it counts the same).
bool count_records(int fd, std::uint64_t begin, std::uint64_t end, std::uint64_t size, char delimiter,
                   std::uint64_t target, record_count& count, std::uint64_t enough = every_record,
                   bool by_blocks = true);

// Where each piece of a CSV file starts, from the quote bytes and line ends
// counted in each piece and the lines before the first: a quote byte opens
// or closes a quoted field, so a piece starts inside quotes when the pieces
// before it hold an odd number of them.
struct piece_edge {
    std::uint64_t lines_before = 0;
    bool starts_inside_quotes = false;
    bool ends_inside_quotes = false;
};
std::vector<piece_edge> piece_edges(const std::vector<std::uint64_t>& quotes, const std::vector<std::uint64_t>& line_ends,
                                    std::uint64_t lines_before);

}  // namespace kavren_rate
