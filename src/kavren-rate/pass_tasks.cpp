/*
 * Tells whether the CDR file changed under a reader, and puts a failed read into words. A failed
 * read is first put to the change test, and a change found there is told in place of the read
 * error. The sweep's pair passes `resumable` as the quiet flag, so that in such a run a change is
 * returned but not printed.
 */
#include "pass_tasks.h"

#include <cstdio>
#include <cstring>

#include "cdr_pieces.h"

namespace kavren_rate {

namespace {

// Whether the CDR file changed, said so unless `quiet`.
bool changed(const pass_input& in, bool quiet) {
    // Without `cdrs_sized` the status is not compared, so such an input never counts as changed.
    if (!in.cdrs_sized) return false;
    char how[128];
    if (!describe_change(in.opts->cdrs_path, in.cdrs_fd, in.cdrs_status, how, sizeof how)) return false;
    if (!quiet) {
        std::fprintf(stderr, "kavren-rate: %s: changed while it was read (%s); nothing rated\n",
                     in.opts->cdrs_path.c_str(), how);
    }
    return true;
}

}  // namespace

bool say_if_changed(const pass_input& in) { return changed(in, false); }

void cannot_read(const pass_input& in, int error) {
    if (say_if_changed(in)) return;
    std::fprintf(stderr, "kavren-rate: %s: cannot read: %s\n", in.opts->cdrs_path.c_str(), std::strerror(error));
}

bool say_if_changed_in_sweep(const pass_input& in) { return changed(in, in.resumable); }

void cannot_read_in_sweep(const pass_input& in, int error, std::uint64_t first) {
    if (say_if_changed_in_sweep(in)) return;
    if (in.resumable) {
        std::fprintf(stderr, "kavren-rate: %s: cannot read: %s; rating stopped at record %llu\n",
                     in.opts->cdrs_path.c_str(), std::strerror(error), static_cast<unsigned long long>(first + 1));
        return;
    }
    std::fprintf(stderr, "kavren-rate: %s: cannot read: %s\n", in.opts->cdrs_path.c_str(), std::strerror(error));
}

}  // namespace kavren_rate
