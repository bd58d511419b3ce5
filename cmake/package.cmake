# What an installation holds, and the Linux packages made from it with
# CPack (`cpack -G DEB` or `-G TGZ` in the build folder): the program, the
# systemd unit, the sample configurations and the user guide. The
# development admin server and the tests stay out.
#
# A package carries the build's default admin URL: a release build sets
# TARVEX_DEFAULT_ADMIN_URL to the service's.

include(GNUInstallDirs)

install(TARGETS tarvex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES examples/tarvex.yaml examples/node.yaml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tarvex/examples)
install(FILES docs/guide.md README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(NOT WIN32)
  install(FILES packaging/linux/tarvex@.service DESTINATION lib/systemd/system)
endif()

set(CPACK_PACKAGE_NAME tarvex)
set(CPACK_PACKAGE_VENDOR "tarvex")
set(CPACK_PACKAGE_CONTACT "tarvex developers <tarvex@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "client and exit node of a paid HTTP proxy service")
set(CPACK_PACKAGE_DESCRIPTION
    "tarvex logs an account in to the service's admin server and runs a local
HTTP/HTTPS proxy on 127.0.0.1 that relays every request through one of the
service's nodes. In the node modes it is also an exit node of the service.
Run one per configuration with the systemd unit tarvex@NAME.")
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_STRIP_FILES ON)
# The tarball holds the same tree as the .deb, so that the unit finds the
# program where it looks: unpack it at / without its top folder.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_FILE_NAME
    "tarvex-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/linux/postinst
    ${PROJECT_SOURCE_DIR}/packaging/linux/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
