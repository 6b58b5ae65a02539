# Tests of the library's store, media types and categories.
sorvi_test(store_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/store_basics_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/store_open_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/store_query_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/store_search_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/store_edit_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/store_upload_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/store_crash_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/files_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/categories_test.cpp
  LIBS sorvi_store)
