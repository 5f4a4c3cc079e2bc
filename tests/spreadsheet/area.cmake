# The workbook tests build zip and OLE2 containers of their own (the fuzz input format, and
# hand-made workbooks), so they link libzip and libgsf too.
pkg_check_modules(SHEET_TEST_LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(SHEET_TEST_LIBGSF REQUIRED IMPORTED_TARGET libgsf-1)
target_link_libraries(tests_${area} PRIVATE PkgConfig::SHEET_TEST_LIBZIP PkgConfig::SHEET_TEST_LIBGSF)
