# Search and saves on generated libraries of 1k, 10k and 100k references, beside baselines.
if(TARGET sorvi_mcp)
  add_executable(search_bench ${CMAKE_CURRENT_LIST_DIR}/search_bench.cpp)
  target_link_libraries(search_bench PRIVATE sorvi_mcp sorvi_store)
  set_target_properties(search_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endif()
