/*
 * Compares a fresh status of the CDR file with the size, inode and last write kept in the plan,
 * and on a difference prints one line on standard error that ends with the caller's `outcome`.
 */
#include "cdr_identity.h"

#include <cstdint>
#include <cstdio>

namespace kavren_rate {

using ull = unsigned long long;

bool cdrs_as_planned(const cdr_range& planned, const std::string& path, const std::string& parts_dir,
                     const struct stat& now, const char* outcome) {
    char how[160] = "";
    // Only the first difference found is named, so a file replaced by a longer one is reported by
    // its size and not its inode.
    if (static_cast<std::uint64_t>(now.st_size) != planned.cdrs_size) {
        std::snprintf(how, sizeof how, "its size: planned %llu, now %llu", static_cast<ull>(planned.cdrs_size),
                      static_cast<ull>(now.st_size));
    } else if (static_cast<std::uint64_t>(now.st_ino) != planned.cdrs_inode) {
        std::snprintf(how, sizeof how, "another file by that name: inode planned %llu, now %llu",
                      static_cast<ull>(planned.cdrs_inode), static_cast<ull>(now.st_ino));
    } else if (now.st_mtim.tv_sec != planned.cdrs_modified[0] || now.st_mtim.tv_nsec != planned.cdrs_modified[1]) {
        // The nanoseconds are padded to nine digits, so 5 ns past second 12 reads 12.000000005 and
        // not 12.5.
        std::snprintf(how, sizeof how, "its last write: planned %lld.%09lld, now %lld.%09lld",
                      static_cast<long long>(planned.cdrs_modified[0]), static_cast<long long>(planned.cdrs_modified[1]),
                      static_cast<long long>(now.st_mtim.tv_sec), static_cast<long long>(now.st_mtim.tv_nsec));
    } else {
        return true;
    }
    std::fprintf(stderr, "kavren-rate: %s: changed since the plan in %s was made (%s); make the plan again; %s\n",
                 path.c_str(), parts_dir.c_str(), how, outcome);
    return false;
}

}  // namespace kavren_rate
