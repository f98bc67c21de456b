# JSON value and JSON-RPC record tables.
olvara_test(tst_jsonrpc
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_jsonrpc.cpp
    LIBS olvara_mod_backends Qt6::Core)
