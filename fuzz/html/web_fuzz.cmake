# The web fuzz targets (fuzz-html, fuzz-epub: each folder's fuzz.cmake includes this), over the
# instrumented web readers' library.
include(${CMAKE_SOURCE_DIR}/fuzz/web_fuzz_library.cmake)
add_executable(fuzz-${name} ${CMAKE_SOURCE_DIR}/fuzz/html/web_fuzz_target.cpp)
target_link_libraries(fuzz-${name} PRIVATE corvia_web_fuzz)
target_compile_definitions(fuzz-${name} PRIVATE CORVIA_WEB_FUZZ_EPUB=$<STREQUAL:${name},epub>)
target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer,address,undefined)
set_target_properties(fuzz-${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
