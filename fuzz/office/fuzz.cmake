# The office readers' fuzzer: its own instrumented copy of the readers (OFFICE_READER_SOURCES,
# from src/documents/readers/office.cmake) over the instrumented workbook containers they reuse;
# libzip and libxml2 are the system's.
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
add_executable(fuzz-office ${dir}/fuzz_office.cpp ${OFFICE_READER_SOURCES})
target_link_libraries(fuzz-office PRIVATE corvia_spreadsheet_fuzz)
target_link_options(fuzz-office PRIVATE -fsanitize=fuzzer,address,undefined)
set_target_properties(fuzz-office PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
