olvara_test(tst_agentbackend SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_agentbackend.cpp LIBS olvara_mod_core)
olvara_test(tst_backendregistry SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_backendregistry.cpp LIBS olvara_mod_core)
olvara_test(tst_keychainmanager SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_keychainmanager.cpp LIBS olvara_mod_core)
