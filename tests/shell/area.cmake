# The shell's tests link the toolkit-free part of the window only (page files, policy,
# bridge messages, script escaping, the wait for imports when the window closes); the window
# itself is tested end to end (tests/e2e).
target_link_libraries(tests_shell PRIVATE corvia_shell_core)
