# Programs whose shared libraries, but for a few, are loaded at their first use
# (tools/lazy-link/lazy_link.py explains how and why).
#
#   corvia_lazy_link(<target> EAGER <base name>...)
#
# links <target> through the script: only the libraries named by EAGER (base names: "sqlite3"
# for libsqlite3.so.0) and their own dependencies are loaded when the program starts; every
# other library is opened by dlopen when the program first calls one of its functions. Beside
# the program the link leaves <program>.lazy-libraries, the sonames loaded that way.
#
# Only for Linux on x86_64 (the stubs are x86_64 assembly); elsewhere, or with
# -DCORVIA_LAZY_LIBRARIES=OFF, the target links the ordinary way.
option(CORVIA_LAZY_LIBRARIES "Load the program's libraries at first use (Linux x86_64)" ON)

function(corvia_lazy_link target)
  cmake_parse_arguments(LAZY "" "" "EAGER" ${ARGN})
  if(NOT CORVIA_LAZY_LIBRARIES OR NOT CMAKE_SYSTEM_NAME STREQUAL "Linux"
     OR NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(script ${CMAKE_SOURCE_DIR}/tools/lazy-link/lazy_link.py)
  # The sanitizers' runtimes must be there before anything runs (and the program reads their data).
  list(APPEND LAZY_EAGER asan ubsan lsan tsan)
  list(JOIN LAZY_EAGER "," eager)
  target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tools/lazy-link/lazy_bind.cpp)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  set_property(GLOBAL PROPERTY CORVIA_LAZY_LINK_ACTIVE ON)
  set_target_properties(${target} PROPERTIES
    CXX_LINKER_LAUNCHER "${Python3_EXECUTABLE};${script};--eager;${eager};--"
    LINK_DEPENDS ${script})
endfunction()
