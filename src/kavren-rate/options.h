// kavren-rate's options: what the command line asks for, and the exit
// statuses a run ends with.
#pragma once

#include <cstdint>
#include <string>

#include "rating_options.h"

namespace kavren_rate {

constexpr int exit_all_billed = 0;
constexpr int exit_some_failed = 1;
constexpr int exit_unusable = 2;
// A shard refused because another run holds it (its journal or parts are
// locked), or a run whose journal another run has written meanwhile: apart
// from bad input, so that a Slurm script can tell them apart.
constexpr int exit_in_use = 3;

// The part of the CDR file a shard rates (shard_plan.h): its bytes, after
// the file's header, from `begin` to `end`, whose first record is record
// `first_record` + 1 of the whole file and begins on line `first_line`.
// The digests are the plan's, which the run's inputs must match.
struct cdr_range {
    bool whole = true;  // false: a shard's part only
    unsigned shard = 0;
    unsigned shards = 1;
    std::uint64_t header_end = 0;  // the bytes of the CSV header, read by every shard
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint64_t first_record = 0;
    std::uint64_t records = 0;
    std::uint64_t first_line = 1;
    std::uint64_t cdrs_digest[2] = {};     // of the header's bytes, then the part's
    std::uint64_t header_digest[2] = {};   // of the header's bytes alone
    std::uint64_t tariffs_digest[2] = {};  // of the whole tariff file
    std::uint64_t module_digest[2] = {};
    // The CDR file as the plan found it: a shard reads exactly its bytes,
    // and refuses a file of another size, inode or last write.
    std::uint64_t cdrs_size = 0;
    std::uint64_t cdrs_device = 0;
    std::uint64_t cdrs_inode = 0;
    std::int64_t cdrs_modified[2] = {};  // seconds and nanoseconds
};

struct options {
    std::string tariffs_path;
    std::string cdrs_path;
    rating_options rating;  // a shard's are its plan's
    std::string module_dir;
    // A shard's: the module its plan was made with, by its absolute path,
    // loaded unless --module-dir names another folder.
    std::string planned_module;
    std::string bills_path;
    std::string rejects_path;
    std::string report_path;  // empty: the report goes to standard output
    std::string journal_path;
    unsigned journal_interval_ms = 250;
    unsigned jobs = 0;  // 0: as many as the CPUs this process may use
    // A shard of a plan: --parts DIR --shard K.
    std::string parts_dir;
    int shard = -1;
    cdr_range range;
    bool version = false;  // --version: the versions and the module, no run
    unsigned call_limit = 600;  // seconds a worker may go without a sign of life
};

// The most shards a plan may have.
constexpr unsigned max_shards = 1000000;

// The commands past one machine: `kavren-rate plan`, `kavren-rate merge` and
// `kavren-rate status`.
struct plan_options {
    std::string tariffs_path;
    std::string cdrs_path;
    rating_options rating;
    std::string module_dir;
    unsigned shards = 0;
    std::string parts_dir;
    unsigned jobs = 0;
};

struct merge_options {
    std::string parts_dir;
    std::string report_path;
    std::string bills_path;
    std::string rejects_path;
};

struct status_options {
    std::string parts_dir;
};

// Reads the command line into `opts`. Returns -1 when the run (or, with
// --version, the showing of the versions) goes on, else the exit status
// (help shown, or a usage error with its message).
int parse_options(int argc, char** argv, options& opts);
int parse_plan_options(int argc, char** argv, plan_options& opts);
int parse_merge_options(int argc, char** argv, merge_options& opts);
int parse_status_options(int argc, char** argv, status_options& opts);

}  // namespace kavren_rate
