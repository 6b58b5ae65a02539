# Run by the install: writes the desktop entry with the installed executable's full path (/usr for
# the package, the prefix of `cmake --install --prefix …` otherwise) and installs it.
set(_exec "${CMAKE_INSTALL_PREFIX}/${SORVI_ENTRY_BINDIR}/sorvi")
string(REPLACE "%" "%%" _exec "${_exec}")
if(_exec MATCHES "[] \t\"'\\\\><~|&;$*?#()`[]")
  # Quoted as the Exec key wants it, then with the escapes of a string value.
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" _exec "${_exec}")
  string(REPLACE "\\" "\\\\" _exec "${_exec}")
  set(_exec "\"${_exec}\"")
endif()
file(READ "${SORVI_ENTRY_TEMPLATE}" _text)
string(REPLACE "@SORVI_EXEC@" "${_exec}" _text "${_text}")
string(REPLACE "@SORVI_PRODUCT_NAME@" "${SORVI_ENTRY_NAME}" _text "${_text}")
string(REPLACE "@SORVI_IDENTIFIER@" "${SORVI_ENTRY_IDENTIFIER}" _text "${_text}")
file(WRITE "${SORVI_ENTRY_OUTPUT}" "${_text}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${SORVI_ENTRY_DATADIR}/applications" TYPE FILE
  FILES "${SORVI_ENTRY_OUTPUT}")
