# sorvi_test(NAME SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest executable; its cases are discovered into CTest with the given labels
# (every test carries "unit" unless it says otherwise).
function(sorvi_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    SORVI_SOURCE_DIR="${PROJECT_SOURCE_DIR}" SORVI_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Tests that drive a real window run one at a time: a loaded machine makes their waits flaky.
  set(serial FALSE)
  if("e2e" IN_LIST T_LABELS)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" RUN_SERIAL ${serial} DISCOVERY_TIMEOUT 60)
endfunction()

# Add each listed subdirectory that holds a CMakeLists.txt, so modules land independently.
function(sorvi_subdirs)
  foreach(d ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()
