# Text encodings (ICU's converters and charset detector): a small library of its own, so that the
# plain text reader in the core and the HTML reader's library share it without depending on each
# other.
set(ENCODING_SOURCES ${CMAKE_SOURCE_DIR}/src/documents/readers/encoding.cpp)
list(REMOVE_ITEM CORE_SOURCES ${ENCODING_SOURCES})
add_library(corvia_encoding STATIC ${ENCODING_SOURCES})
target_include_directories(corvia_encoding PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(corvia_encoding PRIVATE -Wall -Wextra)
target_link_libraries(corvia_encoding PUBLIC ICU::uc ICU::i18n)
list(APPEND READER_LIBRARIES corvia_encoding)
