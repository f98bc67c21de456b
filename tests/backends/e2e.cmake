# The whole road: relay stand-in → bridge → configured backend → relay.
find_program(OLVARA_NODE_EXECUTABLE node)
if(NOT OLVARA_NODE_EXECUTABLE)
    set(OLVARA_NODE_EXECUTABLE "")
endif()
olvara_test(tst_backends_end_to_end
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tst_backends_end_to_end.cpp ${CMAKE_CURRENT_LIST_DIR}/MCPPeers.h
    LIBS olvara_core support_relay support_openai)
target_compile_definitions(tst_backends_end_to_end PRIVATE
    OLVARA_MCP_SUPPORT_DIR="${PROJECT_SOURCE_DIR}/tests/support/mcp"
    OLVARA_NODE_EXECUTABLE="${OLVARA_NODE_EXECUTABLE}")
