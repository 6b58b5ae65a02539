# The link fetcher's download from a loopback server, beside curl -o of the same file.
add_executable(net_bench ${CMAKE_CURRENT_LIST_DIR}/net_bench.cpp)
target_include_directories(net_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/library/net)
target_link_libraries(net_bench PRIVATE sorvi_net benchmark::benchmark)
