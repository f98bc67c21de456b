# Agent tools, their stores and reply tables, and the inbound start-up.
olvara_test(tst_agentstores SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_agentstores.cpp LIBS olvara_mod_inbound)
olvara_test(tst_agenttools SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_agenttools.cpp LIBS olvara_mod_inbound)
olvara_test(tst_inboundstartup SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_inboundstartup.cpp
    LIBS olvara_mod_bridge support_relay)
