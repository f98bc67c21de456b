# Backend configuration store: settings, secret store and the registry.
olvara_test(tst_backendconfigstore
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_backendconfigstore.cpp
    LIBS olvara_mod_backends)
# Every kind of the one backend model through its stored form.
olvara_test(tst_backendconfig SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_backendconfig.cpp LIBS olvara_mod_backends)
