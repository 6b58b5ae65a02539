# The link fetcher's download from a loopback server, beside curl -o of the same file.
add_executable(net_bench ${CMAKE_CURRENT_LIST_DIR}/net_bench.cpp)
target_include_directories(net_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/library/net ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(net_bench PRIVATE sorvi_net benchmark::benchmark)
# Small pages fetched at once (1, 16, 200), beside curl --parallel of the same addresses.
add_executable(net_parallel_bench ${CMAKE_CURRENT_LIST_DIR}/net_parallel_bench.cpp)
target_include_directories(net_parallel_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/library/net)
target_link_libraries(net_parallel_bench PRIVATE sorvi_net)
