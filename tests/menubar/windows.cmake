# Tests of the settings windows and the add-backend form, driven offscreen.
set(_menubar_dir ${CMAKE_CURRENT_LIST_DIR})

olvara_test(tst_addmanualbackendsheet SOURCES ${_menubar_dir}/tst_addmanualbackendsheet.cpp
    LIBS olvara_mod_menubar Qt6::Widgets)
olvara_test(tst_aboutview SOURCES ${_menubar_dir}/tst_aboutview.cpp LIBS olvara_mod_menubar Qt6::Widgets)
olvara_test(tst_accountsettings SOURCES ${_menubar_dir}/tst_accountsettings.cpp
    LIBS olvara_mod_menubar Qt6::Widgets support_relay)
olvara_test(tst_qrcodewindow SOURCES ${_menubar_dir}/tst_qrcodewindow.cpp
    LIBS olvara_mod_menubar Qt6::Widgets support_relay)
olvara_test(tst_inboundmcpsettings SOURCES ${_menubar_dir}/tst_inboundmcpsettings.cpp LIBS olvara_mod_menubar Qt6::Widgets)
olvara_test(tst_agentbackendsettings SOURCES ${_menubar_dir}/tst_agentbackendsettings.cpp LIBS olvara_mod_menubar Qt6::Widgets)
