# Cross build with zig (see zig.cmake): x86-64 Windows, mingw-w64's C
# library, one statically linked qx.exe.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(QX_ZIG_TARGET x86_64-windows-gnu)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(QX_STATIC_SYSTEM x86_64-windows)
set(CMAKE_CROSSCOMPILING_EMULATOR wine64)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
