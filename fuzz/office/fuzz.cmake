# The office readers' fuzzer: its own instrumented copy of the readers (OFFICE_READER_SOURCES,
# from src/documents/readers/office.cmake) over the instrumented workbook containers they reuse;
# libzip and libxml2 are the system's.
include(${CMAKE_SOURCE_DIR}/fuzz/spreadsheet_fuzz_library.cmake)
add_executable(fuzz-office ${dir}/fuzz_office.cpp ${OFFICE_READER_SOURCES})
target_link_libraries(fuzz-office PRIVATE corvia_spreadsheet_fuzz)
target_link_options(fuzz-office PRIVATE -fsanitize=fuzzer,address,undefined)
set_target_properties(fuzz-office PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
