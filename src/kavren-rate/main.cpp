// kavren-rate: rates a CDR file of any length through KAVREN.so, calling the
// module through the GnuCOBOL runtime exactly as a COBOL batch job would.
// `kavren-rate plan`, `kavren-rate merge` and `kavren-rate status` take a
// file past one machine.
// The design, whole, is told in docs/design.md.
#include <cstdio>
#include <cstring>
#include <exception>

#include "file_guard.h"
#include "merge.h"
#include "options.h"
#include "plan_command.h"
#include "run.h"
#include "status.h"

int main(int argc, char** argv) {
    kavren_rate::hold_standard_streams();
    try {
        if (argc > 1 && std::strcmp(argv[1], "plan") == 0) {
            kavren_rate::plan_options opts;
            if (const int status = kavren_rate::parse_plan_options(argc - 1, argv + 1, opts); status >= 0) return status;
            return kavren_rate::plan(opts);
        }
        if (argc > 1 && std::strcmp(argv[1], "merge") == 0) {
            kavren_rate::merge_options opts;
            if (const int status = kavren_rate::parse_merge_options(argc - 1, argv + 1, opts); status >= 0) return status;
            return kavren_rate::merge(opts);
        }
        if (argc > 1 && std::strcmp(argv[1], "status") == 0) {
            kavren_rate::status_options opts;
            if (const int status = kavren_rate::parse_status_options(argc - 1, argv + 1, opts); status >= 0) return status;
            return kavren_rate::status(opts);
        }
        kavren_rate::options opts;
        if (const int status = kavren_rate::parse_options(argc, argv, opts); status >= 0) return status;
        return kavren_rate::run(opts);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kavren-rate: %s\n", e.what());
        return kavren_rate::exit_unusable;
    }
}
