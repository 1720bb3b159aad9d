#include "spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "io.h"

namespace kavren_rate {

bool open_spool(output_file& spool) {
    const char* dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0') dir = "/tmp";
    spool.path = "the spool file";
    spool.fd = open(dir, O_TMPFILE | O_RDWR, 0600);
    if (spool.fd < 0) {
        std::string name = std::string(dir) + "/kavren-rate-spool-XXXXXX";
        spool.fd = mkstemp(name.data());
        if (spool.fd >= 0) unlink(name.c_str());
    }
    if (spool.fd < 0) {
        std::fprintf(stderr, "kavren-rate: cannot make a spool file in %s: %s\n", dir, std::strerror(errno));
        return false;
    }
    buffer_output(spool);
    return true;
}

bool read_spooled_rows(const spool_map& spool, std::uint64_t first, std::uint64_t count, cdr_bytes* rows) {
    const spool_segment* const begin = spool.segments;
    const spool_segment* const end = spool.segments + spool.segment_count;
    // The last segment that starts at or before `first`.
    const spool_segment* segment =
        std::upper_bound(begin, end, first, [](std::uint64_t r, const spool_segment& s) { return r < s.first_record; });
    if (segment == begin) return false;
    --segment;
    while (count > 0) {
        while (segment != end && first >= segment->first_record + segment->count) ++segment;
        if (segment == end) return false;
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
