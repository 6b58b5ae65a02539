# The agent server side by side with a minimal SDK server: `cmake --build BUILD --target bench_mcp`.
# Needs the MCP SDK (scripts/setup-node.sh) and the test programs that write the library and stand in
# for "sorvi mcp".
if(TARGET mcp_seed AND TARGET mcp_server)
  add_custom_target(bench_mcp
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/mcp_bench.sh $<TARGET_FILE:mcp_seed> $<TARGET_FILE:mcp_server> mcp
    DEPENDS mcp_seed mcp_server
    USES_TERMINAL
    COMMENT "Agent server: 1000 tools/call of search_refs on 10,000 references, beside an SDK server")
endif()
