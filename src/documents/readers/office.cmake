# The office readers (docx, docm, dotx, odt, ott, pptx, odp): a library of their own over
# libzip and libxml2, reusing the workbook readers' zip and XML containers (corvia_spreadsheet),
# whose inflating watches each entry's ratio.
pkg_check_modules(OFFICE_LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(OFFICE_LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
set(OFFICE_READER_SOURCES
  ${CMAKE_SOURCE_DIR}/src/documents/readers/office_text.cpp
  ${CMAKE_SOURCE_DIR}/src/documents/readers/docx.cpp
  ${CMAKE_SOURCE_DIR}/src/documents/readers/odf_flow.cpp
  ${CMAKE_SOURCE_DIR}/src/documents/readers/odt.cpp
  ${CMAKE_SOURCE_DIR}/src/documents/readers/pptx.cpp
  ${CMAKE_SOURCE_DIR}/src/documents/readers/odp.cpp)
list(REMOVE_ITEM CORE_SOURCES ${OFFICE_READER_SOURCES})
add_library(corvia_office STATIC ${OFFICE_READER_SOURCES})
target_include_directories(corvia_office PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(corvia_office PRIVATE -Wall -Wextra)
target_link_libraries(corvia_office PRIVATE corvia_spreadsheet PkgConfig::OFFICE_LIBZIP PkgConfig::OFFICE_LIBXML2)
list(APPEND READER_LIBRARIES corvia_office)
