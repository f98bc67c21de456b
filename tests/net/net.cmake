# JSON value and JSON-RPC record tables, and the server-sent event line reader.
olvara_test(tst_jsonrpc
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_jsonrpc.cpp
    LIBS olvara_mod_net Qt6::Core)
olvara_test(tst_sselinereader
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_sselinereader.cpp
    LIBS olvara_mod_net Qt6::Core)
