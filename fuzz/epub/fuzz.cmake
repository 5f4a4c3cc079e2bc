# The shared web target, with this folder's corpus as its seeds.
include(${CMAKE_SOURCE_DIR}/fuzz/html/web_fuzz.cmake)
