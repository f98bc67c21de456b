# The whole fast path: relay stand-in → bridge manager → gateway WebSocket stand-in → reply at the relay.
olvara_test(tst_openclawfastpath SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_openclawfastpath.cpp
    LIBS olvara_core support_relay support_gateway_ws support_gateway_http)
