# Tests of the library agent server.
sorvi_test(mcp_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mcp_wire_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mcp_catalog_test.cpp
  LIBS sorvi_mcp)
target_include_directories(mcp_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
