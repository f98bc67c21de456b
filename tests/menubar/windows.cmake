# Tests of the settings windows, driven offscreen.
set(_menubar_dir ${CMAKE_CURRENT_LIST_DIR})

olvara_test(tst_aboutview SOURCES ${_menubar_dir}/tst_aboutview.cpp LIBS olvara_ui Qt6::Widgets)
olvara_test(tst_accountsettings SOURCES ${_menubar_dir}/tst_accountsettings.cpp
    LIBS olvara_ui Qt6::Widgets support_relay)
olvara_test(tst_qrcodewindow SOURCES ${_menubar_dir}/tst_qrcodewindow.cpp
    LIBS olvara_ui Qt6::Widgets support_relay)
olvara_test(tst_inboundmcpsettings SOURCES ${_menubar_dir}/tst_inboundmcpsettings.cpp LIBS olvara_ui Qt6::Widgets)
olvara_test(tst_agentbackendsettings SOURCES ${_menubar_dir}/tst_agentbackendsettings.cpp LIBS olvara_ui Qt6::Widgets)
olvara_test(tst_modelselection SOURCES ${_menubar_dir}/tst_modelselection.cpp
    LIBS olvara_ui Qt6::Widgets support_openai support_probes)

# Pictures of every window and of the tray menu under <build>/screenshots (to look at, not compared).
olvara_test(tst_menubar_screenshots SOURCES ${_menubar_dir}/tst_menubar_screenshots.cpp
    LIBS olvara_ui Qt6::Widgets support_relay support_probes)
if(TARGET tst_menubar_screenshots)
    target_compile_definitions(tst_menubar_screenshots PRIVATE OLVARA_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
endif()
