# The desktop entry and icon that register the program for "kestrova://"
# links. The build tree gets one that starts the program just built (for
# trying links by hand); the installed one starts the installed program.
include(GNUInstallDirs)
set(kestrova_packaging ${PROJECT_SOURCE_DIR}/packaging/linux)
set(kestrova_entry tech.morvane.kestrova.desktop)

set(KESTROVA_DESKTOP_EXEC "@KESTROVA_BUILT_PROGRAM@")
configure_file(${kestrova_packaging}/${kestrova_entry}.in ${CMAKE_BINARY_DIR}/packaging/${kestrova_entry}.in @ONLY)
# The program's path is known at generation time only.
file(READ ${CMAKE_BINARY_DIR}/packaging/${kestrova_entry}.in kestrova_entry_text)
string(REPLACE "@KESTROVA_BUILT_PROGRAM@" "$<TARGET_FILE:kestrova>" kestrova_entry_text "${kestrova_entry_text}")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/share/applications/${kestrova_entry} CONTENT "${kestrova_entry_text}")

set(KESTROVA_DESKTOP_EXEC "${CMAKE_INSTALL_FULL_BINDIR}/kestrova")
configure_file(${kestrova_packaging}/${kestrova_entry}.in ${CMAKE_BINARY_DIR}/packaging/install/${kestrova_entry} @ONLY)

install(TARGETS kestrova RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/install/${kestrova_entry}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${kestrova_packaging}/tech.morvane.kestrova.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps)
