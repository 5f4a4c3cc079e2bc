# The workbook fuzz targets (xls, xlsx, xlsb, ods: each folder's fuzz.cmake includes this). The
# readers are compiled again with the fuzzing instrumentation (one library shared by the four
# targets); libzip and libgsf also build the fuzzer's containers.
if(NOT TARGET corvia_spreadsheet_fuzz)
  pkg_check_modules(FUZZ_LIBZIP REQUIRED IMPORTED_TARGET libzip)
  pkg_check_modules(FUZZ_LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
  pkg_check_modules(FUZZ_LIBGSF REQUIRED IMPORTED_TARGET libgsf-1)
  find_package(ZLIB REQUIRED)
  file(GLOB spreadsheet_fuzz_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/documents/spreadsheet/*.cpp)
  add_library(corvia_spreadsheet_fuzz STATIC ${spreadsheet_fuzz_sources})
  target_compile_options(corvia_spreadsheet_fuzz PUBLIC ${FUZZ_FLAGS})
  target_include_directories(corvia_spreadsheet_fuzz PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(corvia_spreadsheet_fuzz PUBLIC
    PkgConfig::FUZZ_LIBZIP PkgConfig::FUZZ_LIBXML2 PkgConfig::FUZZ_LIBGSF ZLIB::ZLIB)
endif()
add_executable(fuzz-${name} ${CMAKE_SOURCE_DIR}/fuzz/xlsx/workbook_fuzz_target.cpp)
target_link_libraries(fuzz-${name} PRIVATE corvia_spreadsheet_fuzz)
target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer,address,undefined)
set_target_properties(fuzz-${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
