# The inbound endpoint: framing, API key, permissions and prompt, dispatcher, listener and sessions.
olvara_test(tst_httpframe SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_httpframe.cpp LIBS olvara_mod_inbound)
