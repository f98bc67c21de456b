# The bridge program itself, run as a child process: its command line and start without a Secret
# Service, one running copy, and its tray on a real StatusNotifier and XEmbed tray peers.
set(_app_dir ${CMAKE_CURRENT_LIST_DIR})
foreach(_test singleinstance startup trayprotocol)
    olvara_test(tst_app_${_test} SOURCES ${_app_dir}/tst_${_test}.cpp ${_app_dir}/BridgeProcess.h
        ${PROJECT_SOURCE_DIR}/tests/support/SessionBus.h
        ${PROJECT_SOURCE_DIR}/tests/support/tray/StatusNotifierTray.h
        ${PROJECT_SOURCE_DIR}/tests/support/tray/XEmbedTrayOwner.h
        ${PROJECT_SOURCE_DIR}/tests/support/tray/XScreen.h
        ${PROJECT_SOURCE_DIR}/tests/support/tray/XvfbDisplay.h LIBS Qt6::DBus PkgConfig::XCB olvara_mod_platform)
    target_compile_definitions(tst_app_${_test} PRIVATE OLVARA_BRIDGE_BINARY="$<TARGET_FILE:olvara-bridge>")
endforeach()
add_dependencies(tests_app olvara-bridge)

# The first run on a real X server as a monitor shows it (the server's framebuffer), with a window
# managers that do not composite and one that does; in a network namespace of its own (skipped where
# none can be made).
foreach(_wm openbox xfwm4 xfwm4-composited)
    add_test(NAME app_onscreen_dialogs_${_wm}
        COMMAND ${_app_dir}/onscreen_dialogs.sh $<TARGET_FILE:olvara-bridge> $<TARGET_FILE:relay-standin> ${_wm})
    set_tests_properties(app_onscreen_dialogs_${_wm} PROPERTIES LABELS app TIMEOUT 600 SKIP_RETURN_CODE 77)
endforeach()
add_dependencies(tests_app relay-standin)
