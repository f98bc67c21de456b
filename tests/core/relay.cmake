olvara_test(tst_relaymessage SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_relaymessage.cpp LIBS olvara_mod_core)
olvara_test(tst_relaywebsocket SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_relaywebsocket.cpp
    LIBS olvara_mod_core support_relay)
olvara_test(tst_relayauthservice SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_relayauthservice.cpp
    LIBS olvara_mod_core support_relay)
olvara_test(tst_relaystandin SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_relaystandin.cpp
    LIBS olvara_mod_core support_relay)
