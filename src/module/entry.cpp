#include "module/entry.h"

#include <cstring>

#include "module/run_state.h"

namespace kavren {

cob_module* module_record = nullptr;
bool initialized = false;

namespace {

cob_global* runtime_globals = nullptr;
const char* module_path = nullptr;

// The record tells the runtime how to call and cancel the module and which
// number conventions it follows: binary items truncated to their digits,
// numbers shown at their full capacity.
void fill_module_record(cob_module* m) {
    m->module_name = "KAVREN";
    m->module_formatted_date = __DATE__ " " __TIME__;
    m->module_source = "KAVREN";
    m->module_entry.funcvoid = reinterpret_cast<void*>(&KAVREN);
    m->module_cancel.funcvoid = reinterpret_cast<void*>(&inner_entry);
    m->module_ref_count = nullptr;
    m->module_path = &module_path;
    m->module_active = 0;
    m->module_date = 0;
    m->module_time = 0;
    m->module_type = COB_MODULE_TYPE_PROGRAM;
    m->module_param_cnt = 1;
    m->ebcdic_sign = 0;
    m->decimal_point = '.';
    m->currency_symbol = '$';
    m->numeric_separator = ',';
    m->flag_filename_mapping = 1;
    m->flag_binary_truncate = 1;
    m->flag_pretty_display = 1;
    m->flag_host_sign = 0;
    m->flag_no_phys_canc = 0;
    m->flag_main = 0;
    m->flag_fold_call = 0;
    m->flag_exit_program = 0;
    m->flag_debug_trace = 0;
    m->flag_dump_ready = 0;
    m->module_stmt = 0;
    m->module_sources = nullptr;
}

void set_up() {
    fill_module_record(module_record);
    cob_set_cancel(module_record);
    // The block is the host's: attach it, never clear it.
    common_memory = static_cast<std::uint8_t*>(cob_external_addr(shared_block_name, static_cast<int>(shared_block_size)));
    reset_run_state(working_state);
    working_state.return_code = 0;
    initialized = true;
}

void cancel() {
    if (!initialized) return;
    if (module_record != nullptr && module_record->module_active != 0) cob_fatal_error(COB_FERROR_CANCEL);
    working_state.return_code = 0;
    cob_module_free(&module_record);
    initialized = false;
}

}  // namespace

int inner_entry(int code, void* status) {
    if (code < 0) {
        // Rating's two constants are fixed values, so a release has nothing
        // to free and leaves the module able to rate.
        if (code != code_no_operation && code != code_release) cancel();
        return 0;
    }
    if (cob_module_global_enter(&module_record, &runtime_globals, 0, code, nullptr) != 0) return -1;
    if (!initialized) set_up();
    module_record->module_active++;
    // A call without an argument, or with OMITTED, has no status item.
    if (status != nullptr) std::memcpy(status, working_state.status_value, sizeof working_state.status_value);
    run_batch();
    if (module_record->module_active != 0) module_record->module_active--;
    cob_module_leave(module_record);
    return working_state.return_code;
}

}  // namespace kavren

extern "C" int KAVREN(void* status) noexcept {
    // A caller without a COBOL module of its own (a C host) passes its one
    // argument; otherwise the runtime's count says whether USING was given.
    cob_global* globals = cob_get_global_ptr();
    int parameter_count = globals->cob_current_module != nullptr ? globals->cob_call_params : 1;
    return kavren::inner_entry(0, parameter_count >= 1 ? status : nullptr);
}
