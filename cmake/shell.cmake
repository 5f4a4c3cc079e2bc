# The desktop window: GTK 3 + WebKitGTK (webkit2gtk-4.1), the page built from ui/ and
# embedded Brotli-compressed, the end-to-end suite and the desktop entry.
#
#   corvia_shell_core  page files, policy, bridge messages, script escaping, closing during an
#                      import, the preview's page images, the web view's data folders (no toolkit)
#   corvia_shell       the window, the bridge and the open dialog (GTK, WebKit)

pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 libsoup-3.0)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
find_program(CORVIA_NPM npm REQUIRED)

# Build-time tool that writes the compressed page into a C++ source.
add_executable(corvia-embed-assets ${CMAKE_SOURCE_DIR}/src/shell/tools/embed_assets.cpp)
target_link_libraries(corvia-embed-assets PRIVATE PkgConfig::BROTLI)

# The page: Vite builds ui/ into the build folder (npm ci first when node_modules is missing,
# so a clean clone builds without a step by hand).
set(CORVIA_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(CORVIA_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
file(GLOB_RECURSE CORVIA_UI_SOURCES CONFIGURE_DEPENDS ${CORVIA_UI_DIR}/src/* ${CORVIA_UI_DIR}/public/*)
list(APPEND CORVIA_UI_SOURCES ${CORVIA_UI_DIR}/index.html ${CORVIA_UI_DIR}/package.json
     ${CORVIA_UI_DIR}/package-lock.json ${CORVIA_UI_DIR}/vite.config.ts ${CORVIA_UI_DIR}/tsconfig.json)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/ui-dist.stamp
  COMMAND sh -c "test -d node_modules || '${CORVIA_NPM}' ci --no-audit --no-fund"
  COMMAND ${CMAKE_COMMAND} -E env CORVIA_UI_OUT_DIR=${CORVIA_UI_DIST} ${CORVIA_NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/ui-dist.stamp
  WORKING_DIRECTORY ${CORVIA_UI_DIR}
  DEPENDS ${CORVIA_UI_SOURCES}
  COMMENT "Building the page (ui/) with Vite"
  VERBATIM)
set(CORVIA_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/shell/assets_data.cpp)
add_custom_command(
  OUTPUT ${CORVIA_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/shell
  COMMAND corvia-embed-assets ${CORVIA_UI_DIST} ${CORVIA_ASSETS_CPP}
  DEPENDS ${CMAKE_BINARY_DIR}/ui-dist.stamp corvia-embed-assets
  COMMENT "Embedding the page, Brotli-compressed"
  VERBATIM)

add_library(corvia_shell_core STATIC
  ${CMAKE_SOURCE_DIR}/src/shell/assets.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/bridge_message.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/closing.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/policy.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/preview_route.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/script_text.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/web_data.cpp
  ${CORVIA_ASSETS_CPP})
target_compile_options(corvia_shell_core PRIVATE -Wall -Wextra)
target_link_libraries(corvia_shell_core PUBLIC corvia_core PRIVATE PkgConfig::BROTLI)

add_library(corvia_shell STATIC
  ${CMAKE_SOURCE_DIR}/src/shell/bridge_script.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/dialog.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/window.cpp)
target_compile_options(corvia_shell PRIVATE -Wall -Wextra)
target_link_libraries(corvia_shell PUBLIC corvia_shell_core PRIVATE PkgConfig::WEBKITGTK)

# The page's own logic (Vitest).
add_test(NAME ui_vitest COMMAND ${CORVIA_NPM} run --silent test WORKING_DIRECTORY ${CORVIA_UI_DIR})
set_tests_properties(ui_vitest PROPERTIES LABELS ui TIMEOUT 300)

# End-to-end: the real window driven by WebKitWebDriver under Xvfb (./dev test e2e): the
# window and its bridge, then a person's journeys through the page with the stand-in LM Studio
# server (lm-standin, built beside the program).
find_program(CORVIA_XVFB_RUN xvfb-run)
find_program(CORVIA_WEBDRIVER WebKitWebDriver PATHS /usr/libexec/webkit2gtk-4.1 /usr/lib/x86_64-linux-gnu/webkit2gtk-4.1)
find_program(CORVIA_NODE node)
# Every window of the suite runs under strace, which fails a test on any connection that leaves
# the machine. Without strace the suite is still registered and fails: the check is never skipped.
find_program(CORVIA_STRACE strace)
if(NOT CORVIA_STRACE)
  message(WARNING "strace not found: the end-to-end suite will fail until it is installed (./dev setup)")
endif()
if(CORVIA_XVFB_RUN AND CORVIA_WEBDRIVER AND CORVIA_NODE)
  add_test(NAME e2e_window
           COMMAND ${CORVIA_XVFB_RUN} -a -s "-screen 0 1600x1000x24"
                   ${CORVIA_NODE} --test --test-concurrency=1 ${CMAKE_SOURCE_DIR}/tests/e2e/)
  set_tests_properties(e2e_window PROPERTIES
    LABELS e2e
    TIMEOUT 900
    RUN_SERIAL TRUE
    ENVIRONMENT "CORVIA_APP=$<TARGET_FILE:corvia-wiki-ai>;CORVIA_WEBDRIVER=${CORVIA_WEBDRIVER};CORVIA_E2E_ARTIFACTS=${CMAKE_BINARY_DIR}/e2e-artifacts;CORVIA_UI_DIR=${CORVIA_UI_DIR};CORVIA_STANDIN=${CMAKE_BINARY_DIR}/lm-standin;CORVIA_STRACE=$<$<BOOL:${CORVIA_STRACE}>:${CORVIA_STRACE}>")
else()
  message(WARNING "end-to-end suite not registered: needs xvfb-run, WebKitWebDriver (webkit2gtk-driver) and node")
endif()

# Desktop entry and icons (./dev install, or cmake --install).
include(GNUInstallDirs)
install(TARGETS corvia-wiki-ai RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/src/shell/it.corvia.wikiai.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/icons/32x32.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps RENAME it.corvia.wikiai.png)
install(FILES ${CMAKE_SOURCE_DIR}/icons/128x128.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps RENAME it.corvia.wikiai.png)
install(FILES ${CMAKE_SOURCE_DIR}/icons/128x128@2x.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME it.corvia.wikiai.png)
