// kavren-rate: rates a CDR file of any length through KAVREN.so, calling the
// module through the GnuCOBOL runtime exactly as a COBOL batch job would.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "module/cob_runtime.h"
#include "rate_input.h"

namespace {

namespace shared_block = kavren::shared_block;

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
};

// The whole of a file, or of standard input for "-"; nothing, with errno
// set, when it cannot be read.
std::optional<std::string> read_whole_file(const std::string& path) {
    FILE* in = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (in == nullptr) return std::nullopt;
    std::string all;
    char buffer[1 << 16];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) all.append(buffer, got);
    const bool failed = std::ferror(in) != 0;
    const int error = errno;
    if (in != stdin) std::fclose(in);
    if (failed) {
        errno = error;
        return std::nullopt;
    }
    return all;
}

// The module is found the way the runtime finds any module: on
// COB_LIBRARY_PATH. --module-dir names the folder; with neither, the
// KAVREN.so built beside this program, or else the installed one in the
// runtime's module folder.
void point_runtime_at_module(const std::string& module_dir) {
    std::string dir = module_dir;
    const char* library_path = std::getenv("COB_LIBRARY_PATH");
    if (dir.empty() && library_path != nullptr && *library_path != '\0') return;
    if (dir.empty()) {
        std::error_code error;
        const std::filesystem::path beside = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
        dir = std::filesystem::exists(beside / "KAVREN.so", error) ? beside.string() : KAVREN_MODULE_DIR;
    }
    setenv("COB_LIBRARY_PATH", dir.c_str(), 1);
}

std::uint32_t posted_count(const std::uint8_t* block) {
    return static_cast<std::uint32_t>(kavren::read_number(block, shared_block::posted_count));
}

struct walk_totals {
    std::size_t billed = 0;
    std::size_t failed = 0;
    std::size_t calls = 0;
    bool refused = false;  // the runtime would not enter the module
};

void show_progress(std::size_t done, std::size_t total) {
    std::fprintf(stderr, "\rkavren-rate: %zu of %zu records", done, total);
}

// Hands the records to the module `batch` at a time. When a call stops at
// a record of unknown call type, the next call starts just after it, so
// every record is billed or failed exactly once; where the module stopped is
// read from the growth of posted_count.
walk_totals rate_all(int (*kavren)(void*), std::uint8_t* block, const std::vector<kavren_rate::cdr_bytes>& cdrs,
                     unsigned batch, bool progress) {
    walk_totals totals;
    std::size_t next = 0;
    while (next < cdrs.size()) {
        const std::size_t count = std::min<std::size_t>(batch, cdrs.size() - next);
        for (std::size_t i = 0; i < count; ++i) {
            std::memcpy(kavren::cdr_row_at(block, static_cast<unsigned>(i + 1)), cdrs[next + i].data(),
                        kavren::cdr_row::size);
        }
        kavren::store_number(block, shared_block::cdr_count, count);
        const std::uint32_t before = posted_count(block);
        std::uint8_t status[4];
        if (kavren(status) != 0) {
            totals.refused = true;
            break;
        }
        ++totals.calls;
        constexpr std::uint32_t posted_limit = kavren::powers_of_ten[shared_block::posted_count.digits];
        const std::size_t posted = (posted_count(block) + posted_limit - before) % posted_limit;
        totals.billed += posted;
        if (posted < count) {
            ++totals.failed;
            next += posted + 1;
        } else {
            next += count;
        }
        if (progress && totals.calls % 4096 == 0) show_progress(next, cdrs.size());
    }
    if (progress) {
        show_progress(next, cdrs.size());
        std::fputc('\n', stderr);
    }
    return totals;
}

int run(const options& opts) {
    const auto format = opts.format == "records" ? kavren_rate::input_format::records : kavren_rate::input_format::csv;
    std::vector<kavren_rate::tariff_bytes> tariffs;
    std::vector<kavren_rate::cdr_bytes> cdrs;
    kavren_rate::input_problems problems;
    for (const std::string* path : {&opts.tariffs_path, &opts.cdrs_path}) {
        std::optional<std::string> bytes = read_whole_file(*path);
        if (!bytes) {
            std::fprintf(stderr, "kavren-rate: %s: cannot read: %s\n", path->c_str(), std::strerror(errno));
            return exit_unusable;
        }
        if (path == &opts.tariffs_path) {
            kavren_rate::read_tariffs(*path, *bytes, format, tariffs, problems);
        } else {
            kavren_rate::read_cdrs(*path, *bytes, format, cdrs, problems);
        }
    }
    if (problems.count != 0) {
        for (const std::string& message : problems.shown) std::fprintf(stderr, "%s\n", message.c_str());
        std::fprintf(stderr, "kavren-rate: %zu problem%s in the input; nothing rated\n", problems.count,
                     problems.count == 1 ? "" : "s");
        return exit_unusable;
    }

    point_runtime_at_module(opts.module_dir);
    cob_init(0, nullptr);
    auto* block = static_cast<std::uint8_t*>(cob_external_addr(kavren::shared_block_name,
                                                               static_cast<int>(kavren::shared_block_size)));
    auto kavren = reinterpret_cast<int (*)(void*)>(cob_resolve("KAVREN"));
    if (kavren == nullptr) {
        std::fprintf(stderr, "kavren-rate: cannot load KAVREN: %s\n", cob_resolve_error());
        return exit_unusable;
    }
    std::memset(block, 0, kavren::shared_block_size);
    for (std::size_t t = 0; t < tariffs.size(); ++t) {
        std::memcpy(kavren::tariff_row_at(block, static_cast<unsigned>(t + 1)), tariffs[t].data(), kavren::tariff_row::size);
    }
    kavren::store_number(block, shared_block::tariff_count, tariffs.size());
    kavren::store_number(block, shared_block::checkpoint_interval, opts.checkpoint);
    kavren::store_number(block, shared_block::posted_count, opts.posted);

    const walk_totals totals = rate_all(kavren, block, cdrs, opts.batch, isatty(STDERR_FILENO) == 1);
    if (totals.refused) {
        std::fprintf(stderr, "kavren-rate: the runtime refused to enter KAVREN after %zu calls\n", totals.calls);
        return exit_unusable;
    }
    std::printf("kavren-rate: read=%zu billed=%zu failed=%zu calls=%zu posted=%08u\n", cdrs.size(), totals.billed,
                totals.failed, totals.calls, posted_count(block));
    std::fflush(stdout);
    return totals.failed == 0 ? exit_all_billed : exit_some_failed;
}

}  // namespace

int main(int argc, char** argv) {
    options opts;
    CLI::App app{"Rates a CDR file of any length through the KAVREN module."};
    app.add_option("--tariffs", opts.tariffs_path, "tariff table: one to five rows")->required();
    app.add_option("--cdrs", opts.cdrs_path, "call detail records; - reads standard input")->required();
    app.add_option("--format", opts.format, "csv (with a header line) or records (fixed-length rows)")
        ->check(CLI::IsMember({"csv", "records"}));
    app.add_option("--checkpoint", opts.checkpoint, "records between checkpoint lines")->check(CLI::Range(0, 65535));
    app.add_option("--batch", opts.batch, "records per call of the module")->check(CLI::Range(1, 8));
    app.add_option("--posted", opts.posted, "posted count before the first call")->check(CLI::Range(0, 99999999));
    app.add_option("--module-dir", opts.module_dir, "folder holding KAVREN.so");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : exit_unusable;
    }
    try {
        return run(opts);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kavren-rate: %s\n", e.what());
        return exit_unusable;
    }
}
