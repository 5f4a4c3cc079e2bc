# The mixed folder is written with the PDF fixtures' script and copies the workbook fixtures.
target_compile_definitions(bench-${name} PRIVATE CORVIA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
