# The install (executable, desktop entry, icons, manual page, AppStream metainfo, copyright and
# changelog) and the Debian package made from it by CPack.
include(GNUInstallDirs)

set(SORVI_PRODUCT_NAME "sorvi")
set(SORVI_PACKAGE_MAINTAINER "sorvi developers <desktop@sorvi.app>" CACHE STRING
  "The Maintainer field of the Debian package")
set(SORVI_HOMEPAGE "${SORVI_WEB_ORIGIN}/")

# The release's date, from the changelog's newest entry ("… Thu, 31 Dec 2026 12:00:00 +0000").
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog _trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT _trailer MATCHES ", ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry has no date")
endif()
set(_day ${CMAKE_MATCH_1})
set(_year ${CMAKE_MATCH_3})
set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND _months ${CMAKE_MATCH_2} _month)
if(_month LESS 0)
  message(FATAL_ERROR "packaging/changelog: the newest entry's month is not one: ${CMAKE_MATCH_2}")
endif()
math(EXPR _month "${_month} + 1")
string(LENGTH "${_day}" _n)
if(_n EQUAL 1)
  set(_day "0${_day}")
endif()
if(_month LESS 10)
  set(_month "0${_month}")
endif()
set(SORVI_RELEASE_DATE "${_year}-${_month}-${_day}")

if(TARGET sorvi)
  install(TARGETS sorvi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # A stripped install (the package's) also drops the compilers' notes, as Debian's tools do.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(_file ${CMAKE_INSTALL_BINDIR}/sorvi ${SORVI_PRIVATE_LIBDIR}/$<TARGET_FILE_NAME:sorvi_window>)
        execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${_file}\" COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endif()")

  # The entry names the installed executable by its full path, known only when installing.
  install(CODE "
    set(SORVI_ENTRY_TEMPLATE \"${CMAKE_CURRENT_LIST_DIR}/desktop-entry.in\")
    set(SORVI_ENTRY_OUTPUT \"${PROJECT_BINARY_DIR}/packaging/${SORVI_IDENTIFIER}.desktop\")
    set(SORVI_ENTRY_NAME \"${SORVI_PRODUCT_NAME}\")
    set(SORVI_ENTRY_IDENTIFIER \"${SORVI_IDENTIFIER}\")
    set(SORVI_ENTRY_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(SORVI_ENTRY_DATADIR \"${CMAKE_INSTALL_DATADIR}\")")
  install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_entry.cmake)

  # The icons at the sizes the program embeds, in the hicolor theme under the identifier.
  file(GLOB _icons ${PROJECT_SOURCE_DIR}/assets/icons/icon-*.png)
  foreach(_icon ${_icons})
    string(REGEX REPLACE ".*/icon-([0-9]+)\\.png$" "\\1" _side "${_icon}")
    install(FILES ${_icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_side}x${_side}/apps
      RENAME ${SORVI_IDENTIFIER}.png)
  endforeach()

  # The manual page and the changelog, compressed the way Debian wants them: at the highest
  # level, without a name or time stamp, so that the same sources give the same bytes.
  set(_out ${PROJECT_BINARY_DIR}/packaging)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/sorvi.1.in ${_out}/sorvi.1 @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/metainfo.xml.in ${_out}/${SORVI_IDENTIFIER}.metainfo.xml @ONLY)
  add_custom_command(OUTPUT ${_out}/sorvi.1.gz
    COMMAND gzip -9nc ${_out}/sorvi.1 > ${_out}/sorvi.1.gz
    DEPENDS ${_out}/sorvi.1 VERBATIM)
  add_custom_command(OUTPUT ${_out}/changelog.gz
    COMMAND gzip -9nc ${CMAKE_CURRENT_LIST_DIR}/changelog > ${_out}/changelog.gz
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog VERBATIM)
  add_custom_target(sorvi_package_files ALL DEPENDS ${_out}/sorvi.1.gz ${_out}/changelog.gz)
  install(FILES ${_out}/sorvi.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${_out}/${SORVI_IDENTIFIER}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${_out}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${SORVI_PRODUCT_NAME})
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "sorvi")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop companion of the sorvi reference library")
# Lines of at most 80 characters, as Debian's tools show them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Shows the sorvi web application in a window of its own and keeps a private"
  "library of references (images and videos of interface, interaction and motion"
  "examples) on this computer: screenshots through a global shortcut and a"
  "full-screen picker, links fetched from the public web, start at login, a tray"
  "icon, sign-in through the system browser and signed self-updates."
  "Started with the argument mcp, it serves the library read-only to AI agents"
  "over the Model Context Protocol.")
set(CPACK_PACKAGE_CONTACT "${SORVI_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${SORVI_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opening addresses and files goes through xdg-open, and an update installs the new package through
# pkexec; the rest is computed from the linked libraries.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, pkexec")
include(CPack)
