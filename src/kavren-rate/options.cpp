#include "options.h"

#include <CLI/CLI.hpp>

#include "decimal_option.h"

namespace kavren_rate {

int parse_options(int argc, char** argv, options& opts) {
    CLI::App app{"Rates a CDR file of any length through the KAVREN module."};
    // An empty path is a mistake (a shell variable left unset), never "none".
    const CLI::Validator a_path(
        [](const std::string& value) -> std::string { return value.empty() ? "an empty path names no file" : ""; },
        "PATH");
    app.add_option("--tariffs", opts.tariffs_path, "tariff table: one to five rows")->check(a_path)->required();
    app.add_option("--cdrs", opts.cdrs_path, "call detail records; - reads standard input")->check(a_path)->required();
    app.add_option("--format", opts.format, "csv (with a header line) or records (fixed-length rows)")
        ->check(CLI::IsMember({"csv", "records"}));
    add_decimal_option(app, "--checkpoint", opts.checkpoint, 0, 65535, "records between checkpoint lines");
    add_decimal_option(app, "--batch", opts.batch, 1, 8, "records per call of the module");
    add_decimal_option(app, "--posted", opts.posted, 0, 99999999, "posted count before the first call");
    app.add_option("--module-dir", opts.module_dir, "folder holding KAVREN.so")->check(a_path);
    app.add_option("--bills", opts.bills_path, "CSV file of the billed records")->check(a_path);
    app.add_option("--rejects", opts.rejects_path, "CSV file of the records the module failed")->check(a_path);
    app.add_option("--report", opts.report_path, "file of the module's report and the closing line; default: standard output")
        ->check(a_path);
    app.add_option("--journal", opts.journal_path, "journal that makes the run restartable after a crash")->check(a_path);
    add_decimal_option(app, "--journal-interval", opts.journal_interval_ms, 1, 3600000,
                       "milliseconds between journal entries");
    add_decimal_option(app, "--jobs", opts.jobs, 1, 256, "worker processes; default: the CPUs this process may use");
    add_decimal_option(app, "--call-limit", opts.call_limit, 1, 86400,
                       "seconds a worker may take over one module call (or loading the module, or a read of the "
                       "input) before the run stops; default: 600");
    app.add_option("--delimiter", opts.delimiter, "CSV field separator: one character, or tab")
        ->check(CLI::Validator(
            [](const std::string& value) -> std::string {
                if (value == "tab" || value == "\\t") return "";
                if (value.size() != 1 || value == "\"" || value == "\n" || value == "\r") {
                    return "must be one character other than a quote or a line end, or tab";
                }
                return "";
            },
            "CHAR"));
    // --version needs none of the required options: it ends the parse.
    app.set_version_flag("--version", [&opts] {
        opts.version = true;
        return std::string();
    }, "show the versions of kavren-rate and the runtime, and the module a run would load");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForVersion&) {
        return -1;
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : exit_unusable;
    }
    return -1;
}

input_format format_of(const options& opts) {
    return opts.format == "records" ? input_format::records : input_format::csv;
}

char delimiter_of(const options& opts) {
    return opts.delimiter == "tab" || opts.delimiter == "\\t" ? '\t' : opts.delimiter[0];
}

}  // namespace kavren_rate
