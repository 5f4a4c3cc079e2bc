# The workbook fuzz targets (xls, xlsx, xlsb, ods: each folder's fuzz.cmake includes this). The
# readers are compiled again with the fuzzing instrumentation (one library shared by the four
# targets); libzip and libgsf also build the fuzzer's containers.
include(${CMAKE_SOURCE_DIR}/fuzz/spreadsheet_fuzz_library.cmake)
add_executable(fuzz-${name} ${CMAKE_SOURCE_DIR}/fuzz/xlsx/workbook_fuzz_target.cpp)
target_link_libraries(fuzz-${name} PRIVATE corvia_spreadsheet_fuzz)
target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer,address,undefined)
set_target_properties(fuzz-${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
