# The page reader's fuzzer: its own instrumented copy of the reader and of the SQLite wrapper
# (nothing else of the core), SQLite itself uninstrumented.
add_executable(fuzz-fts_pages ${dir}/fuzz_fts_pages.cpp ${CMAKE_SOURCE_DIR}/src/database/fts_segments.cpp
                              ${CMAKE_SOURCE_DIR}/src/database/sqlite.cpp)
target_include_directories(fuzz-fts_pages PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(fuzz-fts_pages PRIVATE ${FUZZ_FLAGS})
target_link_libraries(fuzz-fts_pages PRIVATE SQLite::SQLite3)
target_link_options(fuzz-fts_pages PRIVATE -fsanitize=fuzzer,address,undefined)
set_target_properties(fuzz-fts_pages PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
