olvara_test(tst_menubarcontroller SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_menubarcontroller.cpp LIBS olvara_ui Qt6::Widgets)
# The windows the menu opens fit the screen: on the default screen and on a 1280x800 one with large text.
olvara_test(tst_windowfit SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_windowfit.cpp LIBS olvara_ui Qt6::Widgets)
add_test(NAME tst_windowfit_large_text COMMAND tests_menubar tst_windowfit)
set_tests_properties(tst_windowfit_large_text PROPERTIES LABELS menubar TIMEOUT 120
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen:configfile=${PROJECT_SOURCE_DIR}/tests/support/large-text-screen.json")
