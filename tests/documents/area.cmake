# The expansion tests write compressed files of their own at run time: PDFs whose text streams
# are deflated (zlib) and the workbook bombs of tests/spreadsheet/bomb_files.hpp (libzip, libgsf).
find_package(ZLIB REQUIRED)
pkg_check_modules(DOCUMENTS_TEST_LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(DOCUMENTS_TEST_LIBGSF REQUIRED IMPORTED_TARGET libgsf-1)
target_link_libraries(tests_${area} PRIVATE ZLIB::ZLIB PkgConfig::DOCUMENTS_TEST_LIBZIP PkgConfig::DOCUMENTS_TEST_LIBGSF)
