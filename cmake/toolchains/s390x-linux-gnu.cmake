# Cross build for s390x (s390x-linux-gnu) with Debian's cross compilers
# (crossbuild-essential-s390x) and the target's libraries installed as
# s390x packages (scripts/setup-cross.sh); target programs run under qemu-user.
#   cmake -S . -B build-s390x --toolchain $PWD/cmake/toolchains/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)
# Libraries of the target from its multiarch folder; programs, such as cobc,
# from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Without -L: qemu then uses the multiarch libc the programs are linked
# against, not the cross toolchain's own copy.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x-static)
