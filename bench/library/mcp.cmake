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
# The program's agent start and peak memory beside a minimal Python server:
# `cmake --build BUILD --target bench_agent_start`.
if(TARGET mcp_seed AND TARGET sorvi)
  add_custom_target(bench_agent_start
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/agent_start.py $<TARGET_FILE:mcp_seed> $<TARGET_FILE:sorvi> mcp
    DEPENDS mcp_seed sorvi
    USES_TERMINAL
    COMMENT "Agent server start and peak memory beside a minimal Python standard-library server")
endif()
# The agent server's search_refs and get_ref (a 1 MB picture) beside a plain Python standard-library
# server doing the same work on the same file: `cmake --build BUILD --target bench_agent_tools`.
if(TARGET mcp_seed AND TARGET sorvi)
  add_custom_target(bench_agent_tools
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/agent_bench.py $<TARGET_FILE:mcp_seed> $<TARGET_FILE:sorvi> mcp
    DEPENDS mcp_seed sorvi
    USES_TERMINAL
    COMMENT "Agent tools beside a plain server doing the same work")
endif()
