olvara_test(tst_statusicon SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_statusicon.cpp LIBS olvara_mod_menubar Qt6::Widgets)
