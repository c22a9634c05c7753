# Cross build with zig (see zig.cmake): 64-bit big-endian PowerPC Linux, musl, a static executable.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ppc64)
set(QX_ZIG_TARGET powerpc64-linux-musl)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(QX_STATIC_SYSTEM powerpc64-linux-static)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc64-static)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
