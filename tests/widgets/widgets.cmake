# Tests of the widgets shared by the tray windows and the wizard, driven offscreen.
olvara_test(tst_qrcode SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_qrcode.cpp LIBS olvara_mod_widgets Qt6::Widgets)
olvara_test(tst_addmanualbackendsheet SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_addmanualbackendsheet.cpp
    LIBS olvara_mod_widgets Qt6::Widgets)
