# Tests of the library commands, the request router and the media scheme.
sorvi_test(library_commands_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/library_commands_test.cpp
  LIBS sorvi_library)
sorvi_test(library_router_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_test.cpp LIBS sorvi_library)
sorvi_test(library_serve_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/serve_test.cpp LIBS sorvi_library)
if(TARGET sorvi_media_server AND TARGET sorvi_host_fake)
  sorvi_test(library_serve_http_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/serve_http_test.cpp
    LIBS sorvi_media_server sorvi_library_scheme sorvi_host_fake sorvi_test_support)
endif()
if(TARGET sorvi_shell AND TARGET sorvi_host_fake)
  sorvi_test(library_bridge_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/library_bridge_test.cpp
    LIBS sorvi_shell sorvi_host_fake)
endif()
# The library in the real program under Xvfb (the harness and the program are the e2e folder's).
if(SORVI_HOST_LINUX)
  sorvi_test(library_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/library_e2e_test.cpp
    LIBS sorvi_e2e_harness LABELS e2e)
  add_dependencies(library_e2e_test sorvi-e2e)
endif()
