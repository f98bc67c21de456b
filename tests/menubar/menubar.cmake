olvara_test(tst_menubarcontroller SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_menubarcontroller.cpp LIBS olvara_ui Qt6::Widgets)
