# Web pages and e-books: only what reads them links gumbo (the HTML5 parser). An e-book's zip
# container and its package documents go through the workbook readers' containers (libzip with
# the inflate ratio watched, libxml2's reader), so this library links corvia_spreadsheet.
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
set(HTML_SOURCES
  ${CMAKE_SOURCE_DIR}/src/documents/readers/html.cpp
  ${CMAKE_SOURCE_DIR}/src/documents/readers/epub.cpp)
foreach(source ${HTML_SOURCES})
  if(NOT EXISTS ${source})
    list(REMOVE_ITEM HTML_SOURCES ${source})
  endif()
endforeach()
list(REMOVE_ITEM CORE_SOURCES ${HTML_SOURCES})
add_library(corvia_html STATIC ${HTML_SOURCES})
target_include_directories(corvia_html PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(corvia_html PRIVATE -Wall -Wextra)
target_link_libraries(corvia_html PRIVATE PkgConfig::GUMBO corvia_encoding)
list(APPEND READER_LIBRARIES corvia_html)
