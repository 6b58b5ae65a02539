# The install (executable, desktop entry, icons) and the Debian package made from it by CPack.
include(GNUInstallDirs)

set(SORVI_PRODUCT_NAME "sorvi")
set(SORVI_PACKAGE_MAINTAINER "sorvi developers <desktop@sorvi.app>" CACHE STRING
  "The Maintainer field of the Debian package")

if(TARGET sorvi)
  install(TARGETS sorvi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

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
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "sorvi")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop companion of the sorvi reference library")
set(CPACK_PACKAGE_DESCRIPTION
  "Shows the sorvi web application in a window and keeps a private library of references (images and videos of interface examples) on this computer, with screenshots, link fetching and an agent server (sorvi mcp).")
set(CPACK_PACKAGE_CONTACT "${SORVI_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opening addresses and files goes through xdg-open; the rest is computed from the linked libraries.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
include(CPack)
