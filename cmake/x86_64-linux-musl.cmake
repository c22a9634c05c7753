# Cross build with zig (see zig.cmake): x86-64 Linux, musl, a static executable.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QX_ZIG_TARGET x86_64-linux-musl)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(QX_STATIC_SYSTEM x86_64-linux-static)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
