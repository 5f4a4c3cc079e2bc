# The pure parts of the OCR helper (folding, reading order, JSON, the ordered pool, the worker
# budget) are tested in process; the helper itself only as a child process.
target_link_libraries(tests_${area} PRIVATE corvia_ocr_lib)
