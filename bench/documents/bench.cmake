# The benchmark finds its corpus script in the source folder.
target_compile_definitions(bench-${name} PRIVATE CORVIA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
