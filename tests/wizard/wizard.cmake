# Tests of the setup wizard, driven offscreen against the relay stand-in and loopback stand-ins.
set(_wizard_dir ${CMAKE_CURRENT_LIST_DIR})
set(_wizard_helpers ${_wizard_dir}/WizardFixture.h ${PROJECT_SOURCE_DIR}/tests/support/bridge/BridgeTestEnvironment.h)

olvara_test(tst_setupwizard SOURCES ${_wizard_dir}/tst_setupwizard.cpp ${_wizard_helpers}
    LIBS olvara_mod_wizard Qt6::Widgets support_relay support_openai)
olvara_test(tst_accountstep SOURCES ${_wizard_dir}/tst_accountstep.cpp ${_wizard_helpers}
    LIBS olvara_mod_wizard Qt6::Widgets support_relay)
olvara_test(tst_connectphonestep SOURCES ${_wizard_dir}/tst_connectphonestep.cpp ${_wizard_helpers}
    LIBS olvara_mod_wizard Qt6::Widgets support_relay)
olvara_test(tst_agentconfigstep SOURCES ${_wizard_dir}/tst_agentconfigstep.cpp ${_wizard_helpers}
    LIBS olvara_mod_wizard Qt6::Widgets support_relay support_probes)
olvara_test(tst_inboundmcpstep SOURCES ${_wizard_dir}/tst_inboundmcpstep.cpp ${_wizard_helpers}
    LIBS olvara_mod_wizard Qt6::Widgets support_relay)
olvara_test(tst_modelselectionstep SOURCES ${_wizard_dir}/tst_modelselectionstep.cpp ${_wizard_helpers}
    LIBS olvara_mod_wizard Qt6::Widgets support_relay support_openai)
olvara_test(tst_autostartcompletion SOURCES ${_wizard_dir}/tst_autostartcompletion.cpp ${_wizard_helpers}
    LIBS olvara_mod_wizard Qt6::Widgets support_relay)
olvara_test(tst_wizardfirstrun SOURCES ${_wizard_dir}/tst_wizardfirstrun.cpp ${_wizard_helpers}
    LIBS olvara_mod_wizard Qt6::Widgets support_relay support_openai)
olvara_test(tst_wizardscreenshots SOURCES ${_wizard_dir}/tst_wizardscreenshots.cpp ${_wizard_helpers}
    LIBS olvara_mod_wizard Qt6::Widgets support_relay support_openai support_probes)
if(TARGET tst_wizardscreenshots)
    target_compile_definitions(tst_wizardscreenshots PRIVATE OLVARA_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
endif()
olvara_test(tst_wizardfit SOURCES ${_wizard_dir}/tst_wizardfit.cpp ${_wizard_helpers}
    LIBS olvara_mod_wizard Qt6::Widgets support_relay)
# The same on a 1280x800 screen with large text.
add_test(NAME tst_wizardfit_large_text COMMAND tests_wizard tst_wizardfit)
set_tests_properties(tst_wizardfit_large_text PROPERTIES LABELS wizard TIMEOUT 120
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen:configfile=${PROJECT_SOURCE_DIR}/tests/support/large-text-screen.json")
olvara_test(tst_wizardkeyboard SOURCES ${_wizard_dir}/tst_wizardkeyboard.cpp ${_wizard_helpers}
    LIBS olvara_mod_wizard Qt6::Widgets support_relay support_openai)
