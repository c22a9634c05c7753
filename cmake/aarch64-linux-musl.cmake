# Cross build with zig (see zig.cmake): 64-bit ARM Linux, musl, a static executable.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QX_ZIG_TARGET aarch64-linux-musl)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(QX_STATIC_SYSTEM aarch64-linux-static)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
