# The OCR helper's parts are tested in process (corvia_ocr_lib; from the engine only the page
# size rule, which needs no document), the helper itself only as a child process.
target_link_libraries(tests_${area} PRIVATE corvia_ocr_engine)
