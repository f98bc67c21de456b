# OpenClaw gateway over HTTP: the client and the backend, against the gateway stand-in.
olvara_test(tst_openclawclient SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_openclawclient.cpp
    LIBS olvara_mod_openclaw support_gateway_http)
olvara_test(tst_openclawbackend SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_openclawbackend.cpp
    LIBS olvara_mod_openclaw support_gateway_http)
