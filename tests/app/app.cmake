# The bridge program itself, run as a child process: one running copy, and its tray on a real
# StatusNotifier and XEmbed tray peers.
set(_app_dir ${CMAKE_CURRENT_LIST_DIR})
foreach(_test singleinstance trayprotocol)
    olvara_test(tst_app_${_test} SOURCES ${_app_dir}/tst_${_test}.cpp ${_app_dir}/BridgeProcess.h
        ${PROJECT_SOURCE_DIR}/tests/support/tray/StatusNotifierTray.h
        ${PROJECT_SOURCE_DIR}/tests/support/tray/XEmbedTrayOwner.h
        ${PROJECT_SOURCE_DIR}/tests/support/tray/XScreen.h
        ${PROJECT_SOURCE_DIR}/tests/support/tray/XvfbDisplay.h LIBS Qt6::DBus PkgConfig::XCB)
    target_compile_definitions(tst_app_${_test} PRIVATE OLVARA_BRIDGE_BINARY="$<TARGET_FILE:olvara-bridge>")
endforeach()
add_dependencies(tests_app olvara-bridge)
