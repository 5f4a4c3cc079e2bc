# The window benchmark also reports the embedded page's sizes, and drives the window through
# WebKitWebDriver with the stand-in LM Studio server in process.
target_link_libraries(bench-window PRIVATE corvia_shell_core lm_standin_server)
target_include_directories(bench-window PRIVATE ${CMAKE_SOURCE_DIR}/tools)
target_compile_definitions(bench-window PRIVATE
  CORVIA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  CORVIA_WEBDRIVER="${CORVIA_WEBDRIVER}")
