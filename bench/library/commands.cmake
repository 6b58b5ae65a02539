# Benchmarks of the library commands and the media scheme (each beside a plain-tool baseline).
add_executable(library_commands_bench ${CMAKE_CURRENT_LIST_DIR}/commands_bench.cpp)
target_link_libraries(library_commands_bench PRIVATE sorvi_library benchmark::benchmark)
