# Cross build for arm64 (aarch64-linux-gnu) with Debian's cross compilers
# (crossbuild-essential-arm64) and the target's libraries installed as
# arm64 packages (scripts/setup-cross.sh); target programs run under qemu-user.
#   cmake -S . -B build-arm64 --toolchain $PWD/cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Libraries of the target from its multiarch folder; programs, such as cobc,
# from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Without -L: qemu then uses the multiarch libc the programs are linked
# against, not the cross toolchain's own copy.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
