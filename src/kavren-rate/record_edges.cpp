#include "record_edges.h"

#include <algorithm>
#include <cstring>

#include "input_readers.h"
#include "io.h"
#include "quote_scan.h"

namespace kavren_rate {

bool record_start(int fd, std::uint64_t at, std::uint64_t size, bool inside, std::uint64_t& start,
                  std::uint64_t& line_ends) {
    line_ends = 0;
    char before;
    if (!read_at(fd, &before, 1, at - 1)) return false;
    char next = 0;
    if (at < size && !read_at(fd, &next, 1, at)) return false;
    if (!inside && (before == '\n' || (before == '\r' && (at == size || next != '\n')))) {
        start = at;
        return true;
    }
    static char bytes[1 << 16];  // one a process, for one call at a time: not reentrant
    std::size_t want = 512;     // a record's end is most often near: read little first
    bool cr = false;            // the last byte was a CR
    bool inside_at_cr = false;  // and whether it was inside quotes
    std::uint64_t quote_at = at;  // where the quoted field began, or before
    while (at < size) {
        const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(want, size - at));
        want = std::min(want * 8, sizeof bytes);
        if (!read_at(fd, bytes, got, at)) return false;
        for (std::size_t i = 0; i < got; ++i) {
            if (cr) {
                cr = false;
                if (bytes[i] != '\n') {
                    ++line_ends;
                    if (!inside_at_cr) {
                        start = at + i;
                        return true;
                    }
                }
            }
            if (inside && at + i - quote_at > csv_field_bound + csv_record_bound + 1) {
                start = at + i;
                return true;
            }
            if (bytes[i] == '"') {
                inside = !inside;
                quote_at = at + i;
            } else if (bytes[i] == '\n') {
                ++line_ends;
                if (!inside) {
                    start = at + i + 1;
                    return true;
                }
            } else if (bytes[i] == '\r') {
                cr = true;
                inside_at_cr = inside;
            }
        }
        at += got;
    }
    if (cr) ++line_ends;
    start = size;
    return true;
}

namespace {

// The bits of 64 bytes from `at` that `test` flags in each sixteen, the
// first byte's the lowest.
template <typename Test>
[[gnu::always_inline]] inline std::uint64_t bits_of_64(const char* at, Test test) {
    std::uint64_t bits = 0;
    for (unsigned i = 0; i < 4; ++i) {
        sixteen_bytes here;
        std::memcpy(&here, at + 16 * i, sizeof here);
        bits |= std::uint64_t{bits_of(test(here))} << (16 * i);
    }
    return bits;
}

// The records of the blocks of 64 bytes from `p` (at byte `offset` of the
// file) that hold no quote, CR, blank or other byte below a quote but LFs,
// outside quotes, each ending no record that the search stops at (its
// `target`-th, or one that ends at or past `enough`): each LF ends a line,
// and a record when the byte before it is not an LF (`content` says
// whether the bytes before `p` since the last line end are a record's).
// Returns where the first other block starts. Runs where count_records
// runs: a worker, or the parent without workers.
const char* count_plain_blocks(const char* p, const char* last, std::uint64_t offset, std::uint64_t enough,
                               std::uint64_t target, record_count& count, bool& content) {
    std::uint64_t records = count.records, line_ends = count.line_ends;
    bool within = content;
    const char* const start = p;
    for (; last - p >= 64 && offset + static_cast<std::uint64_t>(p - start) + 64 < enough; p += 64) {
        const std::uint64_t ends = bits_of_64(p, [](sixteen_bytes b) { return b == '\n'; });
        const std::uint64_t low = bits_of_64(p, [](sixteen_bytes b) { return b <= '"'; });
        if ((low & ~ends) != 0) break;
        // Bits counted one by one: a few a block, where the machine may have
        // no instruction that counts them.
        std::uint64_t lines = 0, empty = 0;
        for (std::uint64_t e = ends; e != 0; e &= e - 1) ++lines;
        for (std::uint64_t e = ends & (ends << 1 | (within ? 0u : 1u)); e != 0; e &= e - 1) ++empty;
        if (records + lines - empty >= target) break;
        records += lines - empty;
        line_ends += lines;
        within = (ends >> 63) == 0;  // no blanks: the bytes after the last LF are content
    }
    count.records = records;
    count.line_ends = line_ends;
    content = within;
    return p;
}

}  // namespace

bool count_records(int fd, std::uint64_t begin, std::uint64_t end, std::uint64_t size, char delimiter,
                   std::uint64_t target, record_count& count, std::uint64_t enough, bool by_blocks) {
    count = record_count{};
    count.stop = end;
    static char bytes[1 << 20];  // one a process, for one call at a time: not reentrant
    bool inside = false;
    bool content = false;  // the record so far holds more than blanks
    bool cr = false;       // the last byte was a CR, whose line end waits for the next byte
    // A line end just before byte `after`: a record's end when outside quotes.
    const auto line_end = [&](std::uint64_t after) {
        ++count.line_ends;
        if (inside) return false;
        const bool record = content;
        content = false;
        if (!record) return false;
        ++count.records;
        if (count.records != target && after < enough) return false;
        count.stop = after;
        return true;
    };
    const auto blank = [delimiter](char c) { return c == ' ' || (c == '\t' && delimiter != '\t'); };
    // Read no further than the search needs: up to `enough` and a record
    // past it (most often), then on.
    const std::uint64_t block = enough == every_record || enough < begin
                                    ? sizeof bytes
                                    : std::clamp<std::uint64_t>(enough - begin + 8192, 16384, sizeof bytes);
    for (std::uint64_t at = begin; at < end;) {
        const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(block, end - at));
        if (!read_at(fd, bytes, got, at)) return false;
        const char* const first = bytes;
        const char* const last = bytes + got;
        for (const char* p = first; p < last;) {
            if (by_blocks && !cr && !inside) {
                p = count_plain_blocks(p, last, at + static_cast<std::uint64_t>(p - first), enough, target, count, content);
                if (p == last) break;
            }
            if (cr) {
                cr = false;
                if (*p != '\n' && line_end(at + static_cast<std::uint64_t>(p - first))) return true;
            }
            // The bytes up to the next quote or line end hold nothing but
            // content or blanks: a word at a time, and a record's content
            // needs only its first byte that is not blank.
            const char* const special = find_line_end_or_quote(p, last);
            for (; !content && p < special; ++p) content = !blank(*p);
            p = special;
            if (p == last) break;
            const char c = *p++;
            if (c == '"') {
                inside = !inside;
                content = true;
            } else if (c == '\n') {
                if (line_end(at + static_cast<std::uint64_t>(p - first))) return true;
            } else {
                cr = true;
            }
        }
        at += got;
    }
    if (cr && line_end(end)) return true;
    // The file's last record, without a line end.
    if (end == size && content && !inside) ++count.records;
    return true;
}

std::vector<piece_edge> piece_edges(const std::vector<std::uint64_t>& quotes, const std::vector<std::uint64_t>& line_ends,
                                    std::uint64_t lines_before) {
    std::vector<piece_edge> edges(quotes.size());
    std::uint64_t quotes_before = 0;
    for (std::size_t k = 0; k < quotes.size(); ++k) {
        edges[k].lines_before = lines_before;
        edges[k].starts_inside_quotes = quotes_before % 2 != 0;
        quotes_before += quotes[k];
        lines_before += line_ends[k];
        edges[k].ends_inside_quotes = quotes_before % 2 != 0;
    }
    return edges;
}

}  // namespace kavren_rate
