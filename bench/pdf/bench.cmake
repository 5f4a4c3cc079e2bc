# The PDF benchmark writes its text PDF with the fixtures' script and reads the generated scan.
target_compile_definitions(bench-${name} PRIVATE CORVIA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
if(TARGET corvia_fixtures)
  add_dependencies(bench-${name} corvia_fixtures)
endif()
