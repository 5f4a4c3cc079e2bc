# The web fuzz targets (fuzz-html, fuzz-epub: each folder's fuzz.cmake includes this). The HTML,
# e-book and encoding readers are compiled again with the fuzzing instrumentation, with gumbo and
# ICU as installed; the e-book reader's containers come from the instrumented workbook library.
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
if(NOT TARGET corvia_web_fuzz)
  pkg_check_modules(FUZZ_GUMBO REQUIRED IMPORTED_TARGET gumbo)
  add_library(corvia_web_fuzz STATIC
    ${CMAKE_SOURCE_DIR}/src/documents/readers/html.cpp
    ${CMAKE_SOURCE_DIR}/src/documents/readers/epub.cpp
    ${CMAKE_SOURCE_DIR}/src/documents/readers/encoding.cpp)
  target_compile_options(corvia_web_fuzz PUBLIC ${FUZZ_FLAGS})
  target_include_directories(corvia_web_fuzz PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(corvia_web_fuzz PUBLIC corvia_spreadsheet_fuzz PkgConfig::FUZZ_GUMBO ICU::uc ICU::i18n)
endif()
add_executable(fuzz-${name} ${CMAKE_SOURCE_DIR}/fuzz/html/web_fuzz_target.cpp)
target_link_libraries(fuzz-${name} PRIVATE corvia_web_fuzz)
target_compile_definitions(fuzz-${name} PRIVATE CORVIA_WEB_FUZZ_EPUB=$<STREQUAL:${name},epub>)
target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer,address,undefined)
set_target_properties(fuzz-${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
