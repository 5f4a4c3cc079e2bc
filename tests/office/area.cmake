# The office reader tests rewrite parts of the fixture packages (a broken XML part, a bomb) with
# libzip.
pkg_check_modules(OFFICE_TEST_LIBZIP REQUIRED IMPORTED_TARGET libzip)
target_link_libraries(tests_${area} PRIVATE PkgConfig::OFFICE_TEST_LIBZIP)
