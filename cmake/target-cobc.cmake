# A cross build's COBOL programs: their C must come from the target's own
# cobc (the C that one machine's cobc writes can hold that machine's byte
# order), run under the emulator, and is compiled by the cross compiler.
# scripts/setup-cross.sh unpacks that cobc into target-cobol/ of the build
# folder. Sets COBC to a wrapper that takes cobc's own arguments.
set(KAVREN_TARGET_COBOL_ROOT ${CMAKE_BINARY_DIR}/target-cobol CACHE PATH
    "Folder holding the target's GnuCOBOL, unpacked (usr/bin/cobc)")
if(NOT EXISTS ${KAVREN_TARGET_COBOL_ROOT}/usr/bin/cobc)
  message(FATAL_ERROR "no cobc of the target in ${KAVREN_TARGET_COBOL_ROOT}: run scripts/setup-cross.sh")
endif()
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " target_emulator)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/target-cobc @ONLY CONTENT [[#!/bin/sh
# cobc of the target under the emulator; cobc hands the C it writes to the cross compiler.
COB_CC=${COB_CC:-@CMAKE_C_COMPILER@} exec @target_emulator@ @KAVREN_TARGET_COBOL_ROOT@/usr/bin/cobc "$@"
]])
file(CHMOD ${CMAKE_BINARY_DIR}/target-cobc PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(COBC ${CMAKE_BINARY_DIR}/target-cobc)
