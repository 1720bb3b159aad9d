/*
 * Makes the unnamed spool file, explains a failed write to it, and reads its records back by
 * number. A read finds the segment that holds its first record by binary search, then walks
 * forward through the segments until the count is met, so a request may cross from one segment, or
 * one spool file, into the next.
 */
#include "spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console.h"
#include "io.h"

namespace kavren_rate {

namespace {

const char* spool_folder() {
    const char* dir = std::getenv("TMPDIR");
    return dir == nullptr || *dir == '\0' ? "/tmp" : dir;
}

}  // namespace

bool open_spool(output_file& spool, unsigned workers) {
    const char* dir = spool_folder();
    spool.path = "the spool file";
    spool.fd = open(dir, O_TMPFILE | O_RDWR, 0600);
    if (spool.fd < 0) {
        // Where the folder cannot give an unnamed file, a named one is made and unlinked at once;
        // the open descriptor keeps it alive. The error reported below is then that of `mkstemp`.
        std::string name = std::string(dir) + "/kavren-rate-spool-XXXXXX";
        spool.fd = mkstemp(name.data());
        if (spool.fd >= 0) unlink(name.c_str());
    }
    if (spool.fd < 0) {
        std::fprintf(stderr, "kavren-rate: cannot make a spool file in %s: %s%s\n", dir, std::strerror(errno),
                     lower_jobs_hint(errno, workers));
        return false;
    }
    buffer_output(spool);
    return true;
}

void say_spool_failure(const output_file& spool, std::uint64_t records) {
    const int error = spool.error;
    if (error != ENOSPC && error != EDQUOT && error != EFBIG) {
        say_write_failure(spool);
        return;
    }
    // One record more than were spooled, as room for the next was lacking: at 53 bytes each, 1000
    // records give 53053.
    const auto need = static_cast<unsigned long long>((records + 1) * sizeof(cdr_bytes));
    std::fprintf(stderr,
                 "kavren-rate: the spool file in %s: cannot write: %s; the spool needs %zu bytes a record while the "
                 "run lasts, more than %llu bytes for this input: %s\n",
                 spool_folder(), std::strerror(error), sizeof(cdr_bytes), need,
                 error == EFBIG ? "raise the file-size limit (ulimit -f)" : "point TMPDIR at a folder with room");
}

bool read_spooled_rows(const spool_map& spool, std::uint64_t first, std::uint64_t count, cdr_bytes* rows) {
    const spool_segment* const begin = spool.segments;
    const spool_segment* const end = spool.segments + spool.segment_count;
    // The last segment that starts at or before `first`.
    const spool_segment* segment =
        std::upper_bound(begin, end, first, [](std::uint64_t r, const spool_segment& s) { return r < s.first_record; });
    // No segment starts early enough, which is also the case when there are none.
    if (segment == begin) return false;
    --segment;
    while (count > 0) {
        while (segment != end && first >= segment->first_record + segment->count) ++segment;
        if (segment == end) return false;
        // With segments of 100 and 50 records, 30 records from `first` 90 take 10 from the end of
        // one, then 20 from the start of the next.
        const std::uint64_t take = std::min(count, segment->first_record + segment->count - first);
        const std::uint64_t at = segment->offset + (first - segment->first_record) * sizeof(cdr_bytes);
        const std::size_t size = static_cast<std::size_t>(take) * sizeof(cdr_bytes);
        if (!read_at(spool.files[segment->file], reinterpret_cast<char*>(rows), size, at)) return false;
        rows += take;
        first += take;
        count -= take;
    }
    return true;
}

}  // namespace kavren_rate
