# Cross build with zig (see zig.cmake): 32-bit ARM Linux (hard float), musl, a static executable.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QX_ZIG_TARGET arm-linux-musleabihf)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(QX_STATIC_SYSTEM arm-linux-static)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
