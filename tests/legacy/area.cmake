# The fuzz corpus replay checks UTF-8 with GLib, which the readers' libraries bring.
pkg_check_modules(LEGACY_TEST_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
target_link_libraries(tests_${area} PRIVATE PkgConfig::LEGACY_TEST_GLIB)
