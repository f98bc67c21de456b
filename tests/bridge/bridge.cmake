# Tests of the bridge manager, the agent card, the chat routing and the application entry.
set(_bridge_dir ${CMAKE_CURRENT_LIST_DIR})
set(_bridge_helpers ${PROJECT_SOURCE_DIR}/tests/support/bridge/BridgeTestEnvironment.h
    ${PROJECT_SOURCE_DIR}/tests/support/bridge/BridgeFixture.h ${_bridge_dir}/ScriptedBackend.h)

olvara_test(tst_bridge_agent_card SOURCES ${_bridge_dir}/tst_agent_card.cpp ${_bridge_helpers} LIBS olvara_core)
olvara_test(tst_bridge_manager SOURCES ${_bridge_dir}/tst_bridge_manager.cpp ${_bridge_helpers}
    LIBS olvara_core support_relay support_gateway_http)
olvara_test(tst_bridge_chat_routing SOURCES ${_bridge_dir}/tst_chat_routing.cpp ${_bridge_helpers}
    LIBS olvara_core support_relay)
olvara_test(tst_bridge_chat_fast_path SOURCES ${_bridge_dir}/tst_chat_fast_path.cpp ${_bridge_helpers}
    LIBS olvara_core support_relay support_gateway_ws)
olvara_test(tst_bridge_chat_end_to_end SOURCES ${_bridge_dir}/tst_chat_end_to_end.cpp ${_bridge_helpers}
    LIBS olvara_core support_relay support_gateway_http)
olvara_test(tst_bridge_app_delegate SOURCES ${_bridge_dir}/tst_app_delegate.cpp
    ${PROJECT_SOURCE_DIR}/src/app/AppDelegate.cpp ${PROJECT_SOURCE_DIR}/src/app/AppDelegate.h ${_bridge_helpers}
    LIBS olvara_core support_relay)
olvara_test(tst_bridge_pairing_qr_payload SOURCES ${_bridge_dir}/tst_pairing_qr_payload.cpp LIBS olvara_mod_bridge)
olvara_test(tst_bridge_account_session SOURCES ${_bridge_dir}/tst_accountsession.cpp LIBS olvara_core support_relay)
olvara_test(tst_bridge_inbound_switch SOURCES ${_bridge_dir}/tst_inboundswitch.cpp LIBS olvara_core)
