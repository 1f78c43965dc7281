# cmake --install: the driver, its engine and transport libraries, the
# runtime's text files, the server, the database tool and the version
# manager, the windowed UI plugin and the test program go into one folder,
# PREFIX/lib/veldr (each finds the others in its own folder), with the
# driver's odbcinst.ini entry (naming the installed driver) and a sample data
# source beside them.
include(GNUInstallDirs)
set(VELDR_INSTALL_SUBDIR ${CMAKE_INSTALL_LIBDIR}/veldr)
install(TARGETS veldr dbm nc_tcp veldr-server veldr-db veldrvm veldr_ui_qt veldr-odbctest
        LIBRARY DESTINATION ${VELDR_INSTALL_SUBDIR}
        RUNTIME DESTINATION ${VELDR_INSTALL_SUBDIR})
install(FILES ${VELDR_OUT}/veldr.etx ${VELDR_OUT}/veldr.stx ${VELDR_OUT}/veldr.emt
              ${VELDR_OUT}/veldr.smt ${CMAKE_SOURCE_DIR}/data/odbc/odbc.ini.sample
        DESTINATION ${VELDR_INSTALL_SUBDIR})
# The entry names the folder of this installation (the prefix is known only
# when installing).
install(CODE "
  set(VELDR_INSTALL_DIR \"\${CMAKE_INSTALL_PREFIX}/${VELDR_INSTALL_SUBDIR}\")
  configure_file(${CMAKE_SOURCE_DIR}/data/odbc/odbcinst.ini.in
                 \"\$ENV{DESTDIR}\${VELDR_INSTALL_DIR}/odbcinst.ini\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${VELDR_INSTALL_DIR}/odbcinst.ini\")")
