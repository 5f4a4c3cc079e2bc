# The HTML, e-book and encoding readers compiled again with the fuzzing instrumentation, one
# library for every target that reads web pages (fuzz-html, fuzz-epub, and fuzz-legacy, whose
# mail reader hands HTML-only bodies to the HTML reader). The e-book reader's containers come
# from the instrumented workbook library.
include(${CMAKE_SOURCE_DIR}/fuzz/spreadsheet_fuzz_library.cmake)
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
