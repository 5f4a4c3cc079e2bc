# Web pages and e-books: only what reads them links gumbo (the HTML5 parser). An e-book's zip
# container and its package documents go through the workbook readers' containers (libzip with
# the inflate ratio watched, libxml2's reader), so this library links corvia_spreadsheet.
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(HTML_LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(HTML_LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
set(HTML_SOURCES
  ${CMAKE_SOURCE_DIR}/src/documents/readers/html.cpp
  ${CMAKE_SOURCE_DIR}/src/documents/readers/epub.cpp)
list(REMOVE_ITEM CORE_SOURCES ${HTML_SOURCES})
add_library(corvia_html STATIC ${HTML_SOURCES})
target_include_directories(corvia_html PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(corvia_html PRIVATE -Wall -Wextra)
target_link_libraries(corvia_html PRIVATE PkgConfig::GUMBO PkgConfig::HTML_LIBZIP PkgConfig::HTML_LIBXML2
  corvia_encoding corvia_spreadsheet)
list(APPEND READER_LIBRARIES corvia_html)
