// The module's entry into the runtime: the exported KAVREN and the inner
// entry that the runtime also calls to cancel the module.
#pragma once

#include <cstdint>

#include "module/cob_runtime.h"

namespace kavren {

// Control codes of the inner entry besides a normal call (0 or more).
inline constexpr int code_no_operation = -10;
inline constexpr int code_release = -20;
inline constexpr int code_cancel = -1;  // what the runtime's CANCEL passes

// Normal call, no-operation, release or cancel, by `code`.
int inner_entry(int code, void* status);

// The runtime's module record of KAVREN, null until the first enter and
// after a cancel.
extern cob_module* module_record;
extern bool initialized;

}  // namespace kavren

extern "C" __attribute__((visibility("default"))) int KAVREN(void* status) noexcept;
