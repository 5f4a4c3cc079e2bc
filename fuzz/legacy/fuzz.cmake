# The rtf, doc and mail readers compiled again with the fuzzing instrumentation, with GMime,
# libgsf and ICU as the core's copy of them links them; the mail reader's HTML bodies go through
# the instrumented web readers' library.
include(${CMAKE_SOURCE_DIR}/fuzz/web_fuzz_library.cmake)
pkg_check_modules(FUZZ_LEGACY_GSF REQUIRED IMPORTED_TARGET libgsf-1)
pkg_check_modules(FUZZ_LEGACY_GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
file(GLOB legacy_fuzz_sources CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/documents/readers/doc.cpp ${CMAKE_SOURCE_DIR}/src/documents/readers/rtf.cpp
  ${CMAKE_SOURCE_DIR}/src/documents/readers/outline.cpp ${CMAKE_SOURCE_DIR}/src/documents/readers/codepage.cpp
  ${CMAKE_SOURCE_DIR}/src/documents/readers/mail.cpp)
add_executable(fuzz-${name} ${CMAKE_SOURCE_DIR}/fuzz/legacy/legacy_fuzz_target.cpp ${legacy_fuzz_sources})
target_compile_options(fuzz-${name} PRIVATE ${FUZZ_FLAGS})
target_include_directories(fuzz-${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(fuzz-${name} PRIVATE corvia_web_fuzz PkgConfig::FUZZ_LEGACY_GSF PkgConfig::FUZZ_LEGACY_GMIME
  ICU::uc)
target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer,address,undefined)
set_target_properties(fuzz-${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
