# The rtf, doc and mail readers compiled again with the fuzzing instrumentation, with GMime,
# libgsf, libxml2 and ICU as the core's copy of them links them.
pkg_check_modules(FUZZ_LEGACY_GSF REQUIRED IMPORTED_TARGET libgsf-1)
pkg_check_modules(FUZZ_LEGACY_GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(FUZZ_LEGACY_XML REQUIRED IMPORTED_TARGET libxml-2.0)
file(GLOB legacy_fuzz_sources CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/documents/readers/doc.cpp ${CMAKE_SOURCE_DIR}/src/documents/readers/rtf.cpp
  ${CMAKE_SOURCE_DIR}/src/documents/readers/outline.cpp ${CMAKE_SOURCE_DIR}/src/documents/readers/codepage.cpp
  ${CMAKE_SOURCE_DIR}/src/documents/readers/mail.cpp)
add_executable(fuzz-${name} ${CMAKE_SOURCE_DIR}/fuzz/legacy/legacy_fuzz_target.cpp ${legacy_fuzz_sources})
target_compile_options(fuzz-${name} PRIVATE ${FUZZ_FLAGS})
target_include_directories(fuzz-${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(fuzz-${name} PRIVATE PkgConfig::FUZZ_LEGACY_GSF PkgConfig::FUZZ_LEGACY_GMIME
  PkgConfig::FUZZ_LEGACY_XML ICU::uc)
target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer,address,undefined)
set_target_properties(fuzz-${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
