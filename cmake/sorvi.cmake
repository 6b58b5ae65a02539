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
  # The helpers that several tests share, as "support/<name>.h".
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    SORVI_SOURCE_DIR="${PROJECT_SOURCE_DIR}" SORVI_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Tests that drive a real window run one at a time: a loaded machine makes their waits flaky.
  set(serial FALSE)
  if("e2e" IN_LIST T_LABELS)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" RUN_SERIAL ${serial} DISCOVERY_TIMEOUT 60)
endfunction()

# The installed folder of the program's private library, relative to the prefix: the system's
# multiarch library folder where it has one, which the dynamic linker's cache never looks into, so
# the package needs no ldconfig run.
include(GNUInstallDirs)
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(SORVI_PRIVATE_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}/sorvi")
else()
  set(SORVI_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/sorvi")
endif()

# sorvi_program(NAME WINDOW_LIBS ... OUTPUT_DIRECTORY DIR)
# The executable NAME (the run-mode choice and the agent server) and beside it NAME-window.so, the
# windowed program linked from WINDOW_LIBS, which the executable loads only for a windowed run.
# Installed, the library lives in SORVI_PRIVATE_LIBDIR; the executable looks beside itself, then there.
function(sorvi_program name)
  cmake_parse_arguments(P "" "OUTPUT_DIRECTORY" "WINDOW_LIBS" ${ARGN})
  include(GNUInstallDirs)
  set(window ${name}_window)
  add_library(${window} MODULE ${PROJECT_SOURCE_DIR}/src/window_main.cpp)
  target_link_libraries(${window} PRIVATE ${P_WINDOW_LIBS})
  set_target_properties(${window} PROPERTIES
    PREFIX "" OUTPUT_NAME ${name}-window
    LIBRARY_OUTPUT_DIRECTORY ${P_OUTPUT_DIRECTORY}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # Only the entry is exported; the static libraries' symbols stay inside.
  target_link_options(${window} PRIVATE -Wl,--exclude-libs,ALL)
  if(NOT SORVI_SANITIZE)
    target_link_options(${window} PRIVATE -Wl,--no-undefined)
  endif()
  file(RELATIVE_PATH window_dir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${SORVI_PRIVATE_LIBDIR})
  add_executable(${name} ${PROJECT_SOURCE_DIR}/src/main.cpp)
  target_link_libraries(${name} PRIVATE sorvi_mcp ${CMAKE_DL_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${name} PRIVATE
    SORVI_WINDOW_LIBRARY="${name}-window.so" SORVI_WINDOW_DIR="${window_dir}")
  add_dependencies(${name} ${window})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${P_OUTPUT_DIRECTORY})
endfunction()

# sorvi_wayland_protocol(VAR XML): generates the client header and code of the Wayland protocol
# described by XML into the current build folder; VAR lists the two files.
function(sorvi_wayland_protocol var xml)
  find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
  get_filename_component(_name ${xml} NAME_WE)
  set(_files ${CMAKE_CURRENT_BINARY_DIR}/${_name}-client-protocol.h ${CMAKE_CURRENT_BINARY_DIR}/${_name}-protocol.c)
  add_custom_command(OUTPUT ${_files}
    COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${_name}-client-protocol.h
    COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${_name}-protocol.c
    DEPENDS ${xml} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set(${var} ${_files} PARENT_SCOPE)
endfunction()
