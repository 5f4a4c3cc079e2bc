# The OCR helper's fuzzer: its own instrumented copy of the helper's extraction (pure parts and
# both bindings); poppler and tesseract are the system's, uninstrumented (tesseract is loaded at
# run time, as in the helper).
add_executable(fuzz-ocr_helper ${dir}/fuzz_ocr_helper.cpp ${CORVIA_OCR_LIB_SOURCES} ${CORVIA_OCR_ENGINE_SOURCES})
target_include_directories(fuzz-ocr_helper PRIVATE ${CMAKE_SOURCE_DIR}/ocr-helper ${TESSERACT_INCLUDE_DIRS})
target_compile_options(fuzz-ocr_helper PRIVATE ${FUZZ_FLAGS})
target_compile_definitions(fuzz-ocr_helper PRIVATE CORVIA_TESSERACT_LIBRARY="${CORVIA_TESSERACT_LIBRARY}")
target_link_libraries(fuzz-ocr_helper PRIVATE PkgConfig::POPPLER_CPP Threads::Threads ${CMAKE_DL_LIBS})
target_link_options(fuzz-ocr_helper PRIVATE -fsanitize=fuzzer,address,undefined)
set_target_properties(fuzz-ocr_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
