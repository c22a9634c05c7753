# Cross build with zig (see zig.cmake): 64-bit ARM Windows, mingw-w64's C
# library, one statically linked qx.exe.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ARM64)
set(QX_ZIG_TARGET aarch64-windows-gnu)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(QX_STATIC_SYSTEM aarch64-windows)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
