#include "options.h"

#include <CLI/CLI.hpp>

#include "decimal_option.h"

namespace kavren_rate {

namespace {

// An empty path is a mistake (a shell variable left unset), never "none".
const CLI::Validator a_path(
    [](const std::string& value) -> std::string { return value.empty() ? "an empty path names no file" : ""; }, "PATH");

const CLI::Validator a_delimiter(
    [](const std::string& value) -> std::string {
        if (value == "tab" || value == "\\t") return "";
        if (value.size() != 1 || value == "\"" || value == "\n" || value == "\r") {
            return "must be one character other than a quote or a line end, or tab";
        }
        return "";
    },
    "CHAR");

// The options that change what a run writes, for a run and for a plan
// alike; returned so that a shard can refuse them (they are its plan's).
std::vector<CLI::Option*> add_rating_options(CLI::App& app, std::string& format, unsigned& checkpoint, unsigned& batch,
                                             std::uint32_t& posted, std::string& delimiter) {
    return {
        app.add_option("--format", format, "csv (with a header line) or records (fixed-length rows)")
            ->check(CLI::IsMember({"csv", "records"})),
        add_decimal_option(app, "--checkpoint", checkpoint, 0, 65535, "records between checkpoint lines"),
        add_decimal_option(app, "--batch", batch, 1, 8, "records per call of the module"),
        add_decimal_option(app, "--posted", posted, 0, 99999999, "posted count before the first call"),
        app.add_option("--delimiter", delimiter, "CSV field separator: one character, or tab")->check(a_delimiter),
    };
}

int parse(CLI::App& app, int argc, char** argv) {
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

}  // namespace

int parse_options(int argc, char** argv, options& opts) {
    CLI::App app{"Rates a CDR file of any length through the KAVREN module."};
    app.footer("Past one machine: kavren-rate plan, kavren-rate merge, kavren-rate status --parts DIR (each with --help).");
    std::vector<CLI::Option*> planned = {
        app.add_option("--tariffs", opts.tariffs_path, "tariff table: one to five rows")->check(a_path),
        app.add_option("--cdrs", opts.cdrs_path, "call detail records; - reads standard input")->check(a_path),
    };
    for (CLI::Option* option : add_rating_options(app, opts.format, opts.checkpoint, opts.batch, opts.posted, opts.delimiter)) {
        planned.push_back(option);
    }
    app.add_option("--module-dir", opts.module_dir, "folder holding KAVREN.so")->check(a_path);
    planned.push_back(app.add_option("--bills", opts.bills_path, "CSV file of the billed records")->check(a_path));
    planned.push_back(app.add_option("--rejects", opts.rejects_path, "CSV file of the records the module failed")->check(a_path));
    planned.push_back(app.add_option("--report", opts.report_path,
                                     "file of the module's report and the closing line; default: standard output")
                          ->check(a_path));
    planned.push_back(
        app.add_option("--journal", opts.journal_path, "journal that makes the run restartable after a crash")->check(a_path));
    add_decimal_option(app, "--journal-interval", opts.journal_interval_ms, 1, 3600000,
                       "milliseconds between journal entries");
    add_decimal_option(app, "--jobs", opts.jobs, 1, 256, "worker processes; default: the CPUs this process may use");
    add_decimal_option(app, "--call-limit", opts.call_limit, 1, 86400,
                       "seconds a worker may take over one module call (or loading the module, or a read of the "
                       "input) before the run stops; default: 600");
    CLI::Option* parts = app.add_option("--parts", opts.parts_dir, "a plan's parts folder: rate one of its shards")->check(a_path);
    CLI::Option* shard = add_decimal_option(app, "--shard", opts.shard, 0, 999999, "the shard to rate, from 0 ($SLURM_ARRAY_TASK_ID)");
    parts->needs(shard);
    shard->needs(parts);
    // A shard's inputs, options and outputs are its plan's.
    for (CLI::Option* option : planned) parts->excludes(option);
    // --version needs none of the required options: it ends the parse.
    app.set_version_flag("--version", [&opts] {
        opts.version = true;
        return std::string();
    }, "show the versions of kavren-rate and the runtime, and the module a run would load");
    if (const int status = parse(app, argc, argv); status >= 0) return status;
    if (!opts.version && opts.parts_dir.empty() && (opts.tariffs_path.empty() || opts.cdrs_path.empty())) {
        std::fprintf(stderr, "%s is required\nRun with --help for more information.\n",
                     opts.tariffs_path.empty() ? "--tariffs" : "--cdrs");
        return exit_unusable;
    }
    return -1;
}

int parse_plan_options(int argc, char** argv, plan_options& opts) {
    CLI::App app{"Cuts a CDR file into shards of whole --batch groups, each rated by `kavren-rate --parts DIR --shard K`."};
    app.name("kavren-rate plan");
    app.add_option("--tariffs", opts.tariffs_path, "tariff table: one to five rows")->check(a_path)->required();
    app.add_option("--cdrs", opts.cdrs_path, "call detail records: a file every shard can read")->check(a_path)->required();
    add_rating_options(app, opts.format, opts.checkpoint, opts.batch, opts.posted, opts.delimiter);
    app.add_option("--module-dir", opts.module_dir, "folder holding the KAVREN.so every shard must load")->check(a_path);
    add_decimal_option(app, "--shards", opts.shards, 1, 1000000, "number of shards")->required();
    app.add_option("--parts", opts.parts_dir, "folder for the plan and the shards' parts")->check(a_path)->required();
    add_decimal_option(app, "--jobs", opts.jobs, 1, 256, "worker processes; default: the CPUs this process may use");
    return parse(app, argc, argv);
}

int parse_merge_options(int argc, char** argv, merge_options& opts) {
    CLI::App app{"Joins a plan's finished shards into the outputs of one run over the whole file."};
    app.name("kavren-rate merge");
    app.add_option("--parts", opts.parts_dir, "the plan's parts folder")->check(a_path)->required();
    app.add_option("--report", opts.report_path, "the whole report, closing line included")->check(a_path);
    app.add_option("--bills", opts.bills_path, "the whole bills file")->check(a_path);
    app.add_option("--rejects", opts.rejects_path, "the whole rejects file")->check(a_path);
    return parse(app, argc, argv);
}

int parse_status_options(int argc, char** argv, status_options& opts) {
    CLI::App app{"Says of each shard of a plan whether it has finished, is running, failed or has not started, "
                 "reading the plan and each journal's last entry only, and locking nothing a shard needs."};
    app.name("kavren-rate status");
    app.add_option("--parts", opts.parts_dir, "the plan's parts folder")->check(a_path)->required();
    return parse(app, argc, argv);
}

input_format format_of(const options& opts) {
    return opts.format == "records" ? input_format::records : input_format::csv;
}

char delimiter_of(const std::string& delimiter) {
    return delimiter == "tab" || delimiter == "\\t" ? '\t' : delimiter[0];
}

char delimiter_of(const options& opts) { return delimiter_of(opts.delimiter); }

}  // namespace kavren_rate
