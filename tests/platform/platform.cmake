olvara_test(tst_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_settings.cpp LIBS olvara_mod_platform)
olvara_test(tst_secretstore SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_secretstore.cpp LIBS olvara_mod_platform Qt6::DBus)
olvara_test(tst_logging SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_logging.cpp LIBS olvara_mod_platform)
olvara_test(tst_loginitem SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_loginitem.cpp LIBS olvara_mod_platform)
