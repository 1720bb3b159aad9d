/*
 * Reads byte ranges of the CDR file through the CSV or the fixed-length reader, and reads checked
 * ranges again while proving they still hold the same bytes. Both forms of read_piece share one
 * template, which sets up the source and turns a failed read into an errno. read_rows_again
 * compares the file's status first, then walks the pieces that cover the wanted records. Rows are
 * stored before their piece's digest is compared, so the caller's buffer counts only when the
 * result is true.
 */
#include "cdr_pieces.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shared/shared_block.h"

namespace kavren_rate {

namespace {

// A piece's rows to `sink` (a cdr_sink and its context, or a row_run).
template <typename... Sink>
bool read_piece_into(const cdr_file& file, std::uint64_t begin, std::uint64_t end, std::uint64_t lines_before,
                     input_problems& problems, input_digest* digest, int& read_error, Sink&&... sink) {
    input_source source{nullptr, digest, file.delimiter};
    source.fd = file.fd;
    source.offset = begin;
    source.end = end;
    source.progress = file.progress;
    bool good = true;
    if (file.format == input_format::csv) {
        // A copy for this piece, so the header that `file` points to stays as it was for the next
        // one.
        csv_header header = *file.header;
        good = read_cdr_range(*file.path, source, header, static_cast<std::size_t>(lines_before), sink..., problems);
    } else {
        // The records before the piece follow from its offset, as it begins on a record boundary:
        // one that begins at three record sizes has 3 before it. `good` stays true for this
        // format, so callers must look at `problems` and `read_error`.
        read_cdr_records(*file.path, source, static_cast<std::size_t>(begin / kavren::cdr_row::size), sink..., problems);
    }
    // EIO stands in when a failed read left no errno, since 0 means to callers that nothing
    // failed.
    read_error = source.read_failed ? (source.read_errno != 0 ? source.read_errno : EIO) : 0;
    return good;
}

}  // namespace

bool read_piece(const cdr_file& file, std::uint64_t begin, std::uint64_t end, std::uint64_t lines_before,
                cdr_sink on_row, void* context, input_problems& problems, input_digest* digest, int& read_error) {
    return read_piece_into(file, begin, end, lines_before, problems, digest, read_error, on_row, context);
}

bool read_piece(const cdr_file& file, std::uint64_t begin, std::uint64_t end, std::uint64_t lines_before, row_run& run,
                input_problems& problems, int& read_error) {
    return read_piece_into(file, begin, end, lines_before, problems, nullptr, read_error, run);
}

bool describe_change(const std::string& path, int fd, const struct stat& was, char* how, std::size_t size) {
    // The descriptor stays with the file first opened, so fstat shows growth, cuts and writes,
    // while a file put in its place shows only by looking up the name.
    struct stat now;
    if (fstat(fd, &now) != 0) return false;
    const auto before = static_cast<long long>(was.st_size), after = static_cast<long long>(now.st_size);
    struct stat named;
    if (after > before) {
        std::snprintf(how, size, "it grew from %lld to %lld bytes", before, after);
    } else if (after < before) {
        std::snprintf(how, size, "it was cut short from %lld to %lld bytes", before, after);
    } else if (now.st_mtim.tv_sec != was.st_mtim.tv_sec || now.st_mtim.tv_nsec != was.st_mtim.tv_nsec) {
        std::snprintf(how, size, "it was written to");
    } else if (path != "-" && stat(path.c_str(), &named) != 0) {
        std::snprintf(how, size, "its name was removed");
    } else if (path != "-" && (named.st_dev != was.st_dev || named.st_ino != was.st_ino)) {
        std::snprintf(how, size, "its name now leads to another file");
    } else {
        return false;
    }
    return true;
}

namespace {

// The rows of one piece read again, those of the wanted records kept.
struct rows_wanted {
    cdr_bytes* rows;
    std::uint64_t first;  // the first wanted record
    std::uint64_t end;    // and the one after the last
    std::uint64_t next;   // the record of the next row read
};

// Counts each row but copies only the wanted ones: with `first` 100 and a piece starting at record
// 95, the sixth row goes to rows[0]. The full count is compared with the piece's afterwards.
void keep_wanted_row(const cdr_bytes& row, void* context) {
    auto* to = static_cast<rows_wanted*>(context);
    if (to->next >= to->first && to->next < to->end) to->rows[to->next - to->first] = row;
    ++to->next;
}

void say_changed(const piece_map& map, const char* how, std::uint64_t record) {
    std::fprintf(stderr, "kavren-rate: %s: changed while it was read (%s); rating stopped at record %llu\n",
                 map.file.path->c_str(), how, static_cast<unsigned long long>(record + 1));
}

}  // namespace

bool read_rows_again(const piece_map& map, std::uint64_t first, std::uint64_t count, cdr_bytes* rows) {
    char how[128];
    // A file grown, cut, written to or replaced since the run took its
    // status is not the one checked, whatever its bytes in these pieces.
    if (describe_change(*map.file.path, map.file.fd, *map.status, how, sizeof how)) {
        say_changed(map, how, first);
        return false;
    }
    const cdr_piece* const begin = map.pieces;
    const cdr_piece* const end = map.pieces + map.count;
    // The last piece that starts at or before `first`.
    const cdr_piece* piece =
        std::upper_bound(begin, end, first, [](std::uint64_t r, const cdr_piece& p) { return r < p.first_record; });
    // The search gives the first piece that starts after `first`, so the one before it is wanted.
    // With pieces starting at 0, 100 and 200, record 150 finds the third and steps back to the
    // second. Nothing precedes `begin`, which is also the result for an empty map.
    if (piece == begin) {
        std::fprintf(stderr, "kavren-rate: %s: record %llu is in no piece checked\n", map.file.path->c_str(),
                     static_cast<unsigned long long>(first + 1));
        return false;
    }
    --piece;
    rows_wanted to{rows, first, first + count, 0};
    for (; piece != end && piece->first_record < to.end; ++piece) {
        to.next = piece->first_record;
        input_digest digest;
        input_problems problems;
        int read_error = 0;
        // The lines before are given as 0 because they serve only the problems' line numbers, and
        // here the problems are just counted.
        read_piece(map.file, piece->begin, piece->end, 0, keep_wanted_row, &to, problems, &digest, read_error);
        // A change during the read can surface as a read error, so the status is compared again to
        // name that cause before the errno.
        if (read_error != 0) {
            if (describe_change(*map.file.path, map.file.fd, *map.status, how, sizeof how)) {
                say_changed(map, how, first);
            } else {
                std::fprintf(stderr, "kavren-rate: %s: cannot read: %s; rating stopped at record %llu\n",
                             map.file.path->c_str(), std::strerror(read_error), static_cast<unsigned long long>(first + 1));
            }
            return false;
        }
        if (digest.value(0) != piece->digest[0] || digest.value(1) != piece->digest[1] ||
            to.next - piece->first_record != piece->count || problems.count != 0) {
            std::snprintf(how, sizeof how, "bytes %llu to %llu are not as they were checked",
                          static_cast<unsigned long long>(piece->begin), static_cast<unsigned long long>(piece->end));
            say_changed(map, how, first);
            return false;
        }
    }
    // The pieces ran out before the wanted records did: records 190 to 209 wanted, with the last
    // piece ending before 200, leave `next` at 200, told as record 201.
    if (to.next < to.end) {
        std::fprintf(stderr, "kavren-rate: %s: record %llu is in no piece checked\n", map.file.path->c_str(),
                     static_cast<unsigned long long>(to.next + 1));
        return false;
    }
    return true;
}

}  // namespace kavren_rate
