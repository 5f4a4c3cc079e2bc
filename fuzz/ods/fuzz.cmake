# The shared workbook target, with this folder's corpus as its seeds.
include(${CMAKE_SOURCE_DIR}/fuzz/xlsx/workbook_fuzz.cmake)
