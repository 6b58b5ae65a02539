# The library agent server ("sorvi mcp"): JSON-RPC over standard input and output, read-only tools.
add_library(sorvi_mcp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/mcp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mcp_catalog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mcp_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mcp_tools.cpp)
target_include_directories(sorvi_mcp PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(sorvi_mcp PRIVATE SORVI_VERSION="${PROJECT_VERSION}")
target_link_libraries(sorvi_mcp PUBLIC sorvi_store sorvi_util PRIVATE sorvi_library)
