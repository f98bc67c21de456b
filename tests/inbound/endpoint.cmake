# The inbound endpoint: framing, API key, permissions and prompt, dispatcher, listener and sessions.
olvara_test(tst_socketpoller SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_socketpoller.cpp LIBS olvara_mod_inbound)
olvara_test(tst_httpframe SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_httpframe.cpp LIBS olvara_mod_inbound)
olvara_test(tst_connectioncap SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_connectioncap.cpp LIBS olvara_mod_inbound)
olvara_test(tst_mcpendpoint SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_mcpendpoint.cpp LIBS olvara_mod_inbound)
# The MCP SDK's client (installed for the backend tests) talks to the endpoint too.
target_compile_definitions(tst_mcpendpoint PRIVATE OLVARA_TESTS_DIR="${CMAKE_CURRENT_LIST_DIR}")
olvara_test(tst_mcpdispatcher SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_mcpdispatcher.cpp LIBS olvara_mod_inbound)
olvara_test(tst_agentpermissionstore SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_agentpermissionstore.cpp LIBS olvara_mod_inbound)
olvara_test(tst_mcpapikeymanager SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_mcpapikeymanager.cpp LIBS olvara_mod_inbound Qt6::DBus)
olvara_test(tst_permissionprompt SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_permissionprompt.cpp LIBS olvara_mod_menubar)
# The quit tests signal a small bridge of their own (tests/support/promptquit).
add_dependencies(tst_permissionprompt prompt-quit-child)
target_compile_definitions(tst_permissionprompt PRIVATE PROMPT_QUIT_CHILD="$<TARGET_FILE:prompt-quit-child>")
# Peers at the endpoint's cap, in processes of their own.
add_executable(cap-peers ${CMAKE_CURRENT_LIST_DIR}/cap-peers.cpp)
# Plain POSIX; Qt Core only because every program takes the shared precompiled headers.
target_link_libraries(cap-peers PRIVATE Qt6::Core)
add_dependencies(tst_mcpendpoint cap-peers)
target_compile_definitions(tst_mcpendpoint PRIVATE CAP_PEERS="$<TARGET_FILE:cap-peers>")
