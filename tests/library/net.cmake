# The link fetcher: the guard's tables and the fetches against loopback HTTP servers.
sorvi_test(net_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_guard_test.cpp ${CMAKE_CURRENT_LIST_DIR}/net_fetch_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/net_tls_test.cpp
  LIBS sorvi_net sorvi_test_support)
