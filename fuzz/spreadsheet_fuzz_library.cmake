# The workbook readers compiled again with the fuzzing instrumentation, one library for every
# target that needs them (the workbook targets, and the office target over the containers it
# reuses); libzip and libgsf also build the fuzzers' containers.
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
