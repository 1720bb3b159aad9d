// kavren-rate: rates a CDR file of any length through KAVREN.so, calling the
// module through the GnuCOBOL runtime exactly as a COBOL batch job would.
// The design, whole, is told in docs/design.md.
#include <cstdio>
#include <exception>

#include "file_guard.h"
#include "options.h"
#include "run.h"

int main(int argc, char** argv) {
    kavren_rate::hold_standard_streams();
    kavren_rate::options opts;
    if (const int status = kavren_rate::parse_options(argc, argv, opts); status >= 0) return status;
    try {
        return kavren_rate::run(opts);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kavren-rate: %s\n", e.what());
        return kavren_rate::exit_unusable;
    }
}
