// The CDR file's pieces as the first pass checked them, read again by the
// second pass instead of a spool: a regular file can be read twice, so its
// rows need no room of their own while the run lasts. Each piece is a run
// of whole records with its bytes' digest, taken as the first pass read
// them; the second pass reads and parses the piece again with the same
// reader and rates its rows only if the bytes are the same.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "input_readers.h"
#include "stream_digest.h"

namespace kavren_rate {

// Records `first_record` + 1 on, `count` of them, in bytes `begin` to `end`
// of the CDR file (whole records: CSV ones from a start of records after
// the header; fixed-length ones at their own offsets). No default member
// values: a table of them in shared memory is left as the kernel gave it.
struct cdr_piece {
    std::uint64_t first_record;
    std::uint64_t count;
    std::uint64_t begin;
    std::uint64_t end;
    std::uint64_t digest[2];  // lanes 0 and 1 of the bytes' input_digest (0 when only counted)
    std::uint64_t lines_before;  // lines of the file before `begin`
};

// The CDR file as its pieces are read: its name, the descriptor the run
// holds, and how its records are read.
struct cdr_file {
    const std::string* path = nullptr;
    int fd = -1;
    input_format format = input_format::csv;
    char delimiter = ',';
    const csv_header* header = nullptr;  // CSV: the file's, as the parent read it
    std::atomic<std::uint64_t>* progress = nullptr;  // a worker's sign of life, bumped at each read
};

// A piece read with the first pass's readers: its rows handed to `on_row`,
// its bytes digested into `digest` as they are read (none when it is
// null: a sweep reads the bytes once and has nothing to compare them
// with), `lines_before` the
// lines before it (for the problems' lines). False when the walk stopped at
// a CSV error; `read_error` is the errno of a read that failed, else 0.
// Runs where the piece is read: a worker, in either pass.
bool read_piece(const cdr_file& file, std::uint64_t begin, std::uint64_t end, std::uint64_t lines_before,
                cdr_sink on_row, void* context, input_problems& problems, input_digest* digest, int& read_error);
// The same, its rows handed to `run`, its bytes not digested.
bool read_piece(const cdr_file& file, std::uint64_t begin, std::uint64_t end, std::uint64_t lines_before, row_run& run,
                input_problems& problems, int& read_error);

// What changed in the file since `was` was taken, as a message says it ("it
// grew from A to B bytes", "it was written to", "its name now leads to
// another file"...), into `how`; false when nothing did.
bool describe_change(const std::string& path, int fd, const struct stat& was, char* how, std::size_t size);

// The checked pieces in record order, and the file they are read from.
struct piece_map {
    const cdr_piece* pieces = nullptr;
    std::uint64_t count = 0;
    cdr_file file;
    const struct stat* status = nullptr;  // the file's when the run took it
};

// Reads again the rows of records `first` + 1 to `first` + `count` into
// `rows`, from the pieces that hold them, each piece whole: its size and
// last write, the file its name leads to, its bytes' digest and its count
// of records must be as the first pass found them. False, with a message
// ("changed while it was read"), when any is not. Runs in the process that
// rates: a worker.
bool read_rows_again(const piece_map& map, std::uint64_t first, std::uint64_t count, cdr_bytes* rows);

}  // namespace kavren_rate
