# Install rules and CPack: a Debian package on Linux (the server, its settings as a conffile,
# systemd units, the client tool, the manual pages kavo.srv(8), kavo.ini(5) and kavo-cli(1),
# and the README with the documents it links) and a zip on Windows.
set(KAVO_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(CPACK_PACKAGE_NAME kavo)
set(CPACK_PACKAGE_VENDOR "The KAVO developers")
# A test of an upgrade builds the next version's package from the same tree.
set(KAVO_PACKAGE_VERSION "${PROJECT_VERSION}.0" CACHE STRING "Version of the packages")
set(CPACK_PACKAGE_VERSION "${KAVO_PACKAGE_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay server for handheld consoles playing over TCP")
set(CPACK_STRIP_FILES TRUE)

if(WIN32)
  install(TARGETS kavo kavo_cli RUNTIME DESTINATION .)
  install(FILES ${KAVO_PACKAGING_DIR}/kavo.ini DESTINATION .)
  # Notepad and the console read CRLF text best; a byte order mark tells every Notepad that the
  # Japanese lines are UTF-8. console.md says what the server's lines mean.
  string(ASCII 239 187 191 KAVO_UTF8_MARK)
  foreach(text "${KAVO_PACKAGING_DIR}/windows/README.txt" "${PROJECT_SOURCE_DIR}/docs/console.md")
    get_filename_component(name "${text}" NAME)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${text}")
    file(READ "${text}" KAVO_WINDOWS_TEXT)
    string(REPLACE "\n" "\r\n" KAVO_WINDOWS_TEXT "${KAVO_WINDOWS_TEXT}")
    file(WRITE "${CMAKE_BINARY_DIR}/packaging/${name}" "${KAVO_UTF8_MARK}${KAVO_WINDOWS_TEXT}")
    install(FILES "${CMAKE_BINARY_DIR}/packaging/${name}" DESTINATION .)
  endforeach()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

# The server reads kavo.ini beside its executable: it lives in a folder of its own, where
# kavo.ini is a link to the conffile in /etc.
set(KAVO_STAGE ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${KAVO_STAGE})
file(CREATE_LINK /etc/kavo/kavo.ini ${KAVO_STAGE}/kavo.ini SYMBOLIC)
install(TARGETS kavo RUNTIME DESTINATION lib/kavo)
install(FILES ${KAVO_STAGE}/kavo.ini DESTINATION lib/kavo)
install(TARGETS kavo_cli RUNTIME DESTINATION bin)
install(FILES ${KAVO_PACKAGING_DIR}/kavo.ini DESTINATION /etc/kavo)
install(FILES ${KAVO_PACKAGING_DIR}/systemd/kavo.service ${KAVO_PACKAGING_DIR}/systemd/kavo@.service
        DESTINATION /lib/systemd/system)

# Compressed the way Debian's tools do it: no name or time stamp in the gzip header, so the
# package is the same from one build to the next.
find_program(KAVO_GZIP gzip)
if(KAVO_GZIP)
  # Each manual page goes to the section its name ends in.
  foreach(pair "debian/changelog;changelog.gz;share/doc/kavo"
               "man/kavo-cli.1;kavo-cli.1.gz;share/man/man1"
               "man/kavo.ini.5;kavo.ini.5.gz;share/man/man5"
               "man/kavo.srv.8;kavo.srv.8.gz;share/man/man8")
    list(GET pair 0 source)
    list(GET pair 1 target)
    list(GET pair 2 destination)
    add_custom_command(OUTPUT ${KAVO_STAGE}/${target}
                       COMMAND ${KAVO_GZIP} -9n -c ${KAVO_PACKAGING_DIR}/${source} > ${KAVO_STAGE}/${target}
                       DEPENDS ${KAVO_PACKAGING_DIR}/${source} VERBATIM)
    list(APPEND KAVO_COMPRESSED ${KAVO_STAGE}/${target})
    install(FILES ${KAVO_STAGE}/${target} DESTINATION ${destination})
  endforeach()
  add_custom_target(kavo_package_docs ALL DEPENDS ${KAVO_COMPRESSED})
endif()
# The README links to docs/NAME.md and the status page's picture: they lie beside it as they do
# in the tree, so that every link of the installed README resolves.
install(FILES ${KAVO_PACKAGING_DIR}/debian/copyright ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION share/doc/kavo)
file(GLOB KAVO_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${KAVO_DOCS} ${PROJECT_SOURCE_DIR}/docs/status-page.png
        DESTINATION share/doc/kavo/docs)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "KAVO developers <kavo@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The units' reload sends SIGHUP with /bin/kill.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Handheld game consoles play together over their ad-hoc wireless link; a client
program beside each player tunnels that traffic over TCP to KAVO, which relays
it between up to 64 connected clients.
.
The package holds the server with systemd units (kavo.service for one room,
kavo@NAME.service for one room per /etc/kavo/NAME.ini) and kavo-cli, a client
tool that pings a server, asks its status service whether it is healthy, sends
chat and prints the frames it relays.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${KAVO_PACKAGING_DIR}/debian/conffiles ${KAVO_PACKAGING_DIR}/debian/postinst
    ${KAVO_PACKAGING_DIR}/debian/prerm ${KAVO_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
