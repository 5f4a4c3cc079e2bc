# E-mail (eml, mbox) through GMime; an HTML-only body goes through the web pages' reader
# (corvia_html).
pkg_check_modules(MAIL_GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
set(MAIL_READER_SOURCES ${CMAKE_SOURCE_DIR}/src/documents/readers/mail.cpp)
list(REMOVE_ITEM CORE_SOURCES ${MAIL_READER_SOURCES})
add_library(corvia_mail STATIC ${MAIL_READER_SOURCES})
target_include_directories(corvia_mail PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(corvia_mail PRIVATE -Wall -Wextra)
target_link_libraries(corvia_mail PRIVATE PkgConfig::MAIL_GMIME corvia_html)
list(APPEND READER_LIBRARIES corvia_mail)
