# The link fetcher and its public-address guard.
add_library(sorvi_net STATIC
  ${CMAKE_CURRENT_LIST_DIR}/net_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net_fetch.cpp)
target_include_directories(sorvi_net PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(sorvi_net PUBLIC sorvi_store sorvi_util PRIVATE CURL::libcurl)
