# Older Word (doc, an OLE2 compound file read through libgsf) and RTF, with what both share:
# paragraphs into parts by heading (outline) and code pages through ICU (codepage). RTF needs
# no library of its own, but its code pages and parts are the doc reader's, so it lives here.
pkg_check_modules(DOC_LIBGSF REQUIRED IMPORTED_TARGET libgsf-1)
set(DOC_READER_SOURCES
  ${CMAKE_SOURCE_DIR}/src/documents/readers/doc.cpp
  ${CMAKE_SOURCE_DIR}/src/documents/readers/rtf.cpp
  ${CMAKE_SOURCE_DIR}/src/documents/readers/outline.cpp
  ${CMAKE_SOURCE_DIR}/src/documents/readers/codepage.cpp)
list(REMOVE_ITEM CORE_SOURCES ${DOC_READER_SOURCES})
add_library(corvia_doc STATIC ${DOC_READER_SOURCES})
target_include_directories(corvia_doc PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(corvia_doc PRIVATE -Wall -Wextra)
target_link_libraries(corvia_doc PRIVATE PkgConfig::DOC_LIBGSF ICU::uc)
list(APPEND READER_LIBRARIES corvia_doc)
