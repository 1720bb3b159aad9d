#include "pass_tasks.h"

#include <cstdio>
#include <cstring>

#include "cdr_pieces.h"

namespace kavren_rate {

bool say_if_changed(const pass_input& in) {
    if (!in.cdrs_sized) return false;
    char how[128];
    if (!describe_change(in.opts->cdrs_path, in.cdrs_fd, in.cdrs_status, how, sizeof how)) return false;
    if (in.resumable) return true;
    std::fprintf(stderr, "kavren-rate: %s: changed while it was read (%s); nothing rated\n", in.opts->cdrs_path.c_str(),
                 how);
    return true;
}

void cannot_read(const pass_input& in, int error, std::uint64_t first) {
    if (say_if_changed(in)) return;
    if (in.resumable) {
        std::fprintf(stderr, "kavren-rate: %s: cannot read: %s; rating stopped at record %llu\n",
                     in.opts->cdrs_path.c_str(), std::strerror(error), static_cast<unsigned long long>(first + 1));
        return;
    }
    std::fprintf(stderr, "kavren-rate: %s: cannot read: %s\n", in.opts->cdrs_path.c_str(), std::strerror(error));
}

}  // namespace kavren_rate
