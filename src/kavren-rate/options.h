// kavren-rate's options: what the command line asks for, and the exit
// statuses a run ends with.
#pragma once

#include <cstdint>
#include <string>

#include "input_readers.h"

namespace kavren_rate {

constexpr int exit_all_billed = 0;
constexpr int exit_some_failed = 1;
constexpr int exit_unusable = 2;

struct options {
    std::string tariffs_path;
    std::string cdrs_path;
    std::string format = "csv";
    unsigned checkpoint = 8;
    unsigned batch = 8;
    std::uint32_t posted = 0;
    std::string module_dir;
    std::string bills_path;
    std::string rejects_path;
    std::string report_path;  // empty: the report goes to standard output
    std::string journal_path;
    std::string delimiter = ",";
    unsigned journal_interval_ms = 250;
    unsigned jobs = 0;  // 0: as many as the CPUs this process may use
    bool version = false;  // --version: the versions and the module, no run
    unsigned call_limit = 600;  // seconds a worker may go without a sign of life
};

// Reads the command line into `opts`. Returns -1 when the run (or, with
// --version, the showing of the versions) goes on, else the exit status
// (help shown, or a usage error with its message).
int parse_options(int argc, char** argv, options& opts);

input_format format_of(const options& opts);
char delimiter_of(const options& opts);

}  // namespace kavren_rate
