# Installation, and with TAVRIK_PACKAGE=ON the Debian package (`scripts/dev package`): man pages
# made with help2man, the configuration and the systemd unit, a .deb through CPack. Other
# builds get only the programs' install rule, so they need neither help2man nor dpkg's tools.
install(TARGETS tavrik-wsbridge tavrik-wsshim RUNTIME DESTINATION bin)

if(NOT TAVRIK_PACKAGE)
  return()
endif()

# The package holds the programs and their pages; the checks are built on request only.
set_target_properties(tavrik-wsbridge-checks PROPERTIES EXCLUDE_FROM_ALL ON)

set(TAVRIK_MAN_DIR ${CMAKE_CURRENT_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${TAVRIK_MAN_DIR})
set(TAVRIK_MAN_PAGES)
foreach(program_and_name IN ITEMS
    "tavrik-wsbridge|WebSocket to UDP relay for ACE game servers"
    "tavrik-wsshim|carry a native ACE client's UDP traffic to a tavrik-wsbridge over WebSocket")
  string(REPLACE "|" ";" program_and_name "${program_and_name}")
  list(GET program_and_name 0 program)
  list(GET program_and_name 1 name)
  set(page ${TAVRIK_MAN_DIR}/${program}.1.gz)
  set(h2m ${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/${program}.h2m)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> "-DNAME=${name}"
      -DINCLUDE=${h2m} -DTIDY=${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/tidy.sed
      -DOUTPUT=${page} -P ${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/manpage.cmake
    DEPENDS ${program} ${h2m} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/tidy.sed
      ${CMAKE_CURRENT_SOURCE_DIR}/packaging/man/manpage.cmake
    COMMENT "Writing the man page of ${program}"
    VERBATIM)
  list(APPEND TAVRIK_MAN_PAGES ${page})
endforeach()
add_custom_target(man-pages ALL DEPENDS ${TAVRIK_MAN_PAGES})
install(FILES ${TAVRIK_MAN_PAGES} DESTINATION share/man/man1)

# Absolute: Debian's places for them, whatever the prefix.
install(FILES packaging/tavrik-wsbridge.toml DESTINATION /etc/tavrik-wsbridge)
install(FILES packaging/tavrik-wsbridge.service DESTINATION /lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrik-wsbridge)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WebSocket to UDP relay for ACE game servers")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "tavrik-wsbridge carries the UDP traffic of ACE game clients over WebSocket.
Each connection opens with a JSON handshake naming a game server; the bridge
resolves it, binds one UDP socket for the connection and relays datagrams
both ways. tavrik-wsshim runs beside an unchanged native client and carries
its datagrams to a bridge.

The service is installed disabled and stopped: the configuration in
/etc/tavrik-wsbridge/tavrik-wsbridge.toml listens on every address and
relays to any routable destination. Edit it first (listen, allow,
token-key), then run: systemctl enable --now tavrik-wsbridge")
set(TAVRIK_PACKAGE_MAINTAINER "tavrik-wsbridge maintainers <maintainers@tavrik-wsbridge.invalid>"
  CACHE STRING "The Debian package's Maintainer field")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAVRIK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries' packages come from dpkg-shlibdeps; procps holds the unit's /bin/kill.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/conffiles
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
