# The library commands, the local request router and the media scheme.
add_library(sorvi_library STATIC
  ${CMAKE_CURRENT_LIST_DIR}/library.cpp
  ${CMAKE_CURRENT_LIST_DIR}/router.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serve.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_reader.cpp)
target_include_directories(sorvi_library PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(sorvi_library PUBLIC sorvi_store sorvi_util)

# The media scheme on the host, and the loopback endpoint that serves it to the media element.
if(TARGET sorvi_host)
  if(UNIX)
    find_package(OpenSSL REQUIRED)
    pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
    add_library(sorvi_media_server STATIC ${PROJECT_SOURCE_DIR}/src/host/linux/media_server.cpp)
    target_link_libraries(sorvi_media_server PUBLIC sorvi_host sorvi_util PRIVATE PkgConfig::GIO OpenSSL::Crypto)
    add_library(sorvi_library_scheme STATIC ${CMAKE_CURRENT_LIST_DIR}/media_scheme.cpp
      ${CMAKE_CURRENT_LIST_DIR}/media_endpoint_posix.cpp)
    target_link_libraries(sorvi_library_scheme PUBLIC sorvi_library sorvi_host PRIVATE sorvi_media_server)
  else()
    add_library(sorvi_library_scheme STATIC ${CMAKE_CURRENT_LIST_DIR}/media_scheme.cpp
      ${CMAKE_CURRENT_LIST_DIR}/media_endpoint_none.cpp)
    target_link_libraries(sorvi_library_scheme PUBLIC sorvi_library sorvi_host)
  endif()
endif()
