# The memory file and its sync with the relay, against the relay and gateway stand-ins.
olvara_test(tst_soulfile SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_soulfile.cpp LIBS olvara_mod_openclaw)
olvara_test(tst_memorysyncrules SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_memorysyncrules.cpp
    LIBS olvara_mod_openclaw)
olvara_test(tst_memorysyncservice SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_memorysyncservice.cpp
    LIBS olvara_mod_openclaw support_gateway_http support_relay)
