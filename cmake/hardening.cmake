# The hardening that Debian gives the programs it packages: a stack
# protector with stack-clash checks, the checked variants of the C
# library's string and memory functions, control-flow protection where the
# processor has it, a position-independent executable and relocations made
# read-only once the program is loaded, every symbol bound at start.
# Each flag is used only where the compiler and linker accept it, so that
# the cross builds (static musl, macOS, Windows) take what applies to them.
# The sanitizer builds keep their own instrumentation instead.
#
# The stack protector guards the functions with character arrays
# (-fstack-protector), not every function with a local array or an address
# taken (-strong): that one costs 1.6 % of the instructions of recursive
# rescans and 1.9 % of eval calls, the whole set here about 1 % at most.

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)

set(QX_HARDENED OFF)
if(QX_SANITIZE)
  return()
endif()
set(QX_HARDENED ON)

set(QX_HARDENING_FLAGS "-fstack-protector;-fstack-clash-protection;-fcf-protection;-D_FORTIFY_SOURCE=2"
    CACHE STRING "The hardening flags tried on the compiler")
foreach(flag IN LISTS QX_HARDENING_FLAGS)
  if(flag MATCHES "^-D_FORTIFY_SOURCE")
    continue()
  endif()
  # An option the target ignores is only a warning: refused here.
  string(MAKE_C_IDENTIFIER "QX_CC_HAS${flag}" var)
  set(CMAKE_REQUIRED_FLAGS -Werror)
  check_cxx_compiler_flag(${flag} ${var})
  unset(CMAKE_REQUIRED_FLAGS)
  if(${var})
    add_compile_options(${flag})
  endif()
endforeach()

# The checked functions need the optimiser; a compiler that defines the
# macro itself would otherwise warn of a redefinition.
# Tried on a whole program, since a C library without them (mingw's) fails
# only at the link.
if("-D_FORTIFY_SOURCE=2" IN_LIST QX_HARDENING_FLAGS)
  set(CMAKE_REQUIRED_FLAGS "-O2 -D_FORTIFY_SOURCE=2")
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("#include <cstring>
int main(int argc, char **argv) { char b[8]; std::memcpy(b, argv[0], argc); return b[0]; }"
                            QX_CC_HAS_FORTIFY)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_QUIET)
  if(QX_CC_HAS_FORTIFY)
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()
endif()

# Linker flags for ELF systems: tried on a whole program, since a linker
# that does not know an option may only warn.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CMAKE_REQUIRED_LINK_OPTIONS -Wl,-z,relro -Wl,-z,now)
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("int main() { return 0; }" QX_LD_HAS_RELRO_NOW)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  unset(CMAKE_REQUIRED_QUIET)
  if(QX_LD_HAS_RELRO_NOW)
    add_link_options(-Wl,-z,relro -Wl,-z,now)
  endif()
  # A static program (the musl builds) is not made position-independent.
  # Its libraries are compiled for the executable (-fPIE), not as shared
  # objects (-fPIC), whose calls between global functions could not be
  # resolved at link time and cost some 6 % on calls.
  if(NOT CMAKE_EXE_LINKER_FLAGS MATCHES "-static")
    set(CMAKE_REQUIRED_FLAGS -fPIE)
    set(CMAKE_REQUIRED_LINK_OPTIONS -pie)
    set(CMAKE_REQUIRED_QUIET ON)
    check_cxx_source_compiles("int main() { return 0; }" QX_CC_HAS_PIE)
    unset(CMAKE_REQUIRED_FLAGS)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    unset(CMAKE_REQUIRED_QUIET)
    if(QX_CC_HAS_PIE)
      add_compile_options(-fPIE)
      add_link_options(-pie)
    endif()
  endif()
endif()
