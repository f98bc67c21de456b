olvara_test(tst_openclawdeviceidentity SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_openclawdeviceidentity.cpp
    LIBS olvara_mod_openclaw support_gateway_ws Qt6::DBus)
olvara_test(tst_openclawwebsocket SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_openclawwebsocket.cpp
    LIBS olvara_mod_openclaw support_gateway_ws)
olvara_test(tst_openclawdeviceapproval SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_openclawdeviceapproval.cpp
    LIBS olvara_mod_openclaw)
olvara_test(tst_openclawchatrun SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_openclawchatrun.cpp LIBS olvara_mod_openclaw)
# The shown texts are checked against the pinned gateway's own functions too.
olvara_test(tst_openclawtext SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_openclawtext.cpp
    LIBS olvara_mod_openclaw support_openclaw_gateway)
# The link in its parts: the request layer and the gateway's errors, and the chat requests against
# the WebSocket stand-in.
olvara_test(tst_openclawgatewaycalls SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_openclawgatewaycalls.cpp
    LIBS olvara_mod_openclaw)
olvara_test(tst_openclawchatrequests SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_openclawchatrequests.cpp
    LIBS olvara_mod_openclaw support_gateway_ws)
# The stand-in program, plain and with its habits, as a child process; framework detection probes it.
olvara_test(tst_gatewaystandin SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_gatewaystandin.cpp
    LIBS olvara_mod_openclaw olvara_mod_detection)
target_compile_definitions(tst_gatewaystandin PRIVATE GATEWAY_STANDIN="$<TARGET_FILE:gateway-standin>")
add_dependencies(tests_openclaw gateway-standin)
