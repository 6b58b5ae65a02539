# Tests of the library agent server.

# Stands in for the program in the process tests: it takes the same "mcp" argument.
add_executable(mcp_server ${CMAKE_CURRENT_LIST_DIR}/mcp_server.cpp)
target_link_libraries(mcp_server PRIVATE sorvi_mcp)
# Writes test and benchmark libraries through the store.
add_executable(mcp_seed ${CMAKE_CURRENT_LIST_DIR}/mcp_seed.cpp)
target_link_libraries(mcp_seed PRIVATE sorvi_store)
target_include_directories(mcp_seed PRIVATE ${CMAKE_CURRENT_LIST_DIR})

# The server command line the process tests start. Point it at the real program with:
#   set(SORVI_MCP_COMMAND ${PROJECT_BINARY_DIR}/sorvi mcp)
set(SORVI_MCP_COMMAND $<TARGET_FILE:mcp_server> mcp)
list(GET SORVI_MCP_COMMAND 0 SORVI_MCP_PROGRAM)

sorvi_test(mcp_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mcp_wire_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mcp_catalog_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mcp_tools_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mcp_concurrency_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mcp_process_test.cpp
  LIBS sorvi_mcp)
target_include_directories(mcp_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(mcp_test PRIVATE MCP_SERVER="${SORVI_MCP_PROGRAM}")
add_dependencies(mcp_test mcp_server)

# The official MCP client SDK drives the server as an agent does (skipped without tests/node/node_modules).
find_program(SORVI_NODE node)
if(SORVI_NODE)
  add_test(NAME mcp_sdk_client
    COMMAND ${SORVI_NODE} ${PROJECT_SOURCE_DIR}/tests/node/mcp_client.mjs $<TARGET_FILE:mcp_seed> -- ${SORVI_MCP_COMMAND})
  set_tests_properties(mcp_sdk_client PROPERTIES LABELS unit SKIP_RETURN_CODE 77 TIMEOUT 60)
  # The same session against the program itself, when this build makes it.
  if(TARGET sorvi)
    add_test(NAME mcp_sdk_client_program
      COMMAND ${SORVI_NODE} ${PROJECT_SOURCE_DIR}/tests/node/mcp_client.mjs $<TARGET_FILE:mcp_seed> -- $<TARGET_FILE:sorvi> mcp)
    set_tests_properties(mcp_sdk_client_program PROPERTIES LABELS unit SKIP_RETURN_CODE 77 TIMEOUT 60)
  endif()
else()
  message(WARNING "node not found: the MCP client test is not registered (scripts/setup.sh installs it)")
endif()
