# The program the lazy-link tests run: built through tools/lazy-link/lazy_link.py with its
# probe library (probe/probe_lib.c) loaded at first use, both in a folder of their own so that
# a test can copy the program without the library. The program finds the library beside it.
add_library(corvia_lazy_probe SHARED ${dir}/probe/probe_lib.c)
add_executable(lazy-probe ${dir}/probe/probe_main.cpp)
target_link_libraries(lazy-probe PRIVATE corvia_lazy_probe Threads::Threads)
set_target_properties(corvia_lazy_probe PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/lazy-probe)
# Its search path is relative ("$ORIGIN"): the build folder's absolute one would let a copy of
# the program still find the library.
set_target_properties(lazy-probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/lazy-probe
  BUILD_RPATH_USE_ORIGIN ON)
corvia_lazy_link(lazy-probe EAGER c m stdc++ gcc_s)
add_dependencies(tests_lazy_link lazy-probe)
get_property(lazy_active GLOBAL PROPERTY CORVIA_LAZY_LINK_ACTIVE)
target_compile_definitions(tests_lazy_link PRIVATE
  CORVIA_LAZY_PROBE="$<TARGET_FILE:lazy-probe>"
  CORVIA_LAZY_PROBE_LIBRARY="$<TARGET_FILE:corvia_lazy_probe>"
  CORVIA_LAZY_LINKED=$<BOOL:${lazy_active}>)
