# The mixed folder is written with the PDF fixtures' script and copies the workbook fixtures.
target_compile_definitions(bench-${name} PRIVATE CORVIA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# The bombs part builds its compressed workbooks with tests/spreadsheet/bomb_files.hpp.
pkg_check_modules(BENCH_IMPORT_LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(BENCH_IMPORT_LIBGSF REQUIRED IMPORTED_TARGET libgsf-1)
target_link_libraries(bench-${name} PRIVATE PkgConfig::BENCH_IMPORT_LIBZIP PkgConfig::BENCH_IMPORT_LIBGSF)
