# The library commands, the local request router and the media scheme.
add_library(sorvi_library STATIC
  ${CMAKE_CURRENT_LIST_DIR}/library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/router.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serve.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_reader.cpp)
target_include_directories(sorvi_library PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(sorvi_library PUBLIC sorvi_store sorvi_util)

# The media scheme on the host (and on the host's loopback endpoint where it has one).
if(TARGET sorvi_host)
  add_library(sorvi_library_scheme STATIC ${CMAKE_CURRENT_LIST_DIR}/media_scheme.cpp)
  target_link_libraries(sorvi_library_scheme PUBLIC sorvi_library sorvi_host PRIVATE sorvi_media_endpoint)
endif()
