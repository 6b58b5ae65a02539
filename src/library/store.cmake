# The library's store: SQLite database, media folder, uploads; media types and categories.
find_package(ICU REQUIRED COMPONENTS uc)
# CMake before 4.0 names SQLite's imported target SQLite::SQLite3.
if(TARGET SQLite3::SQLite3)
  set(SORVI_SQLITE SQLite3::SQLite3)
else()
  set(SORVI_SQLITE SQLite::SQLite3)
endif()
add_library(sorvi_store STATIC
  ${CMAKE_CURRENT_LIST_DIR}/store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/search_rows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/edits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uploads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unicode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/categories.cpp)
target_include_directories(sorvi_store PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(sorvi_store PUBLIC sorvi_util ${SORVI_SQLITE} PRIVATE ICU::uc)
