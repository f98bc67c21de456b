# The bridge against the real OpenClaw gateway (npm, pinned; installed by scripts/setup): sign-in,
# device approval, device-token reconnect and the gateway's own restart. Starting the gateway takes a
# few seconds, so this program has a longer limit.
olvara_test(tst_openclawrealgateway SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_openclawrealgateway.cpp
    LIBS olvara_core support_relay support_openai support_openclaw_gateway TIMEOUT 300)
