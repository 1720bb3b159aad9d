#include "first_pass.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kavren_rate {

namespace {

void count_row(const cdr_bytes& row, void* context) {
    auto* pass = static_cast<check_pass*>(context);
    ++pass->records;
    write_out(pass->spool, reinterpret_cast<const char*>(row.data()), row.size());
}

// An unnamed file in TMPDIR (or /tmp): nothing of it is left however the
// run ends.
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
    give_buffer(spool);
    return true;
}

// The tariffs' stream, then the CDRs': each gets a buffer of its own, as
// standard input (either of them may be "-") stays open to the end.
std::FILE* open_input(const std::string& path) {
    static char buffers[2][1 << 16];
    static int opened = 0;
    std::FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "kavren-rate: %s: cannot read: %s\n", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    std::setvbuf(in, buffers[opened++ % 2], _IOFBF, sizeof buffers[0]);
    return in;
}

bool report_read_failure(const std::string& path, const input_source& source) {
    if (!source.read_failed) return false;
    std::fprintf(stderr, "kavren-rate: %s: cannot read: %s\n", path.c_str(), std::strerror(source.read_errno));
    return true;
}

}  // namespace

int check_input(const options& opts, input_digest* digest_of_input, std::vector<tariff_bytes>& tariffs,
                check_pass& checked) {
    const input_format format = format_of(opts);
    const char delimiter = delimiter_of(opts);
    input_problems problems;
    {
        std::FILE* in = open_input(opts.tariffs_path);
        if (in == nullptr) return exit_unusable;
        input_source source{in, digest_of_input, delimiter};
        read_tariffs(opts.tariffs_path, source, format, tariffs, problems);
        if (in != stdin) std::fclose(in);
        if (report_read_failure(opts.tariffs_path, source)) return exit_unusable;
    }
    {
        std::FILE* in = open_input(opts.cdrs_path);
        if (in == nullptr) return exit_unusable;
        if (!open_spool(checked.spool)) return exit_unusable;
        input_source source{in, digest_of_input, delimiter};
        read_cdrs(opts.cdrs_path, source, format, count_row, &checked, problems);
        if (in != stdin) std::fclose(in);
        if (report_read_failure(opts.cdrs_path, source)) return exit_unusable;
    }
    if (problems.count != 0) {
        for (const std::string& message : problems.shown) std::fprintf(stderr, "%s\n", message.c_str());
        std::fprintf(stderr, "kavren-rate: %zu problem%s in the input; nothing rated\n", problems.count,
                     problems.count == 1 ? "" : "s");
        return exit_unusable;
    }
    if (!drain(checked.spool)) {
        report_write_failure(checked.spool);
        return exit_unusable;
    }
    return -1;
}

}  // namespace kavren_rate
