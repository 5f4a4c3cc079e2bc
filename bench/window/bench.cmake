# The window benchmark also reports the embedded page's sizes.
target_link_libraries(bench-window PRIVATE corvia_shell_core)
