# The benchmark names the corpus script in its message.
target_compile_definitions(bench-${name} PRIVATE CORVIA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
