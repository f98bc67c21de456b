# The bridge against the real OpenClaw gateway (npm, pinned; installed by scripts/setup): sign-in,
# device approval, device-token reconnect and the gateway's own restart. Starting the gateway takes a
# few seconds, so this program has a longer limit.
olvara_test(tst_openclawrealgateway SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_openclawrealgateway.cpp
    LIBS olvara_core support_relay support_openai support_openclaw_gateway TIMEOUT 300)

# Queued chats replayed against the real gateway: minutes long, so they run only when asked for
# (OLVARA_REAL_GATEWAY_REPLAY=1).
olvara_test(tst_openclawrealgatewaychats SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_openclawrealgatewaychats.cpp
    LIBS olvara_core support_relay support_openai support_openclaw_gateway TIMEOUT 1800)

# Whose answer the companion gets when other clients chat on its session, across link drops and
# after commands, on a model that answers at once: a few minutes, most of it the gateway's start and
# its seconds per run.
olvara_test(tst_openclawrealgatewayanswers SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_openclawrealgatewayanswers.cpp
    LIBS olvara_core support_relay support_openclaw_gateway TIMEOUT 1800)
# Qt Test's own limit per test function (5 minutes) is too short for a replay on a loaded machine.
set_tests_properties(tst_openclawrealgatewayanswers PROPERTIES
    ENVIRONMENT_MODIFICATION "OLVARA_TEST_TIME_LIMIT=set:1800;QTEST_FUNCTION_TIMEOUT=set:1800000")
