// At load the library asks the runtime to confirm that it is compatible with
// the release of the runtime headers it was built against.
#include "module/cob_runtime.h"

#define KAVREN_STRINGIFY_(x) #x
#define KAVREN_STRINGIFY(x) KAVREN_STRINGIFY_(x)

#if __LIBCOB_VERSION_PATCHLEVEL == 0
#define KAVREN_RUNTIME_RELEASE KAVREN_STRINGIFY(__LIBCOB_VERSION) "." KAVREN_STRINGIFY(__LIBCOB_VERSION_MINOR)
#else
#define KAVREN_RUNTIME_RELEASE                                                        \
    KAVREN_STRINGIFY(__LIBCOB_VERSION) "." KAVREN_STRINGIFY(__LIBCOB_VERSION_MINOR) "." \
        KAVREN_STRINGIFY(__LIBCOB_VERSION_PATCHLEVEL)
#endif

namespace {

__attribute__((constructor)) void check_runtime_release() { cob_check_version("KAVREN", KAVREN_RUNTIME_RELEASE, 0); }

}  // namespace
