# The Debian packages (cpack -G DEB, the "package" preset, scripts/package), one per install
# component, and what they add to `cmake --install`: the man page written from the
# program's own --help, and each package's copyright and changelog.
#
#   kelvarion          (component core)     the command line and `serve`, man page and
#                                           completions; no window, tray or notification
#                                           library among its dependencies
#   kelvarion-desktop  (component desktop)  the window program, desktop entry, icons and
#                                           metadata; depends on kelvarion of its version
#
# Together they hold exactly what `cmake --install` puts in place under /usr.
include(GNUInstallDirs)

# The product version of app.json in Debian's ordering: "0.2.1-beta" becomes "0.2.1~beta",
# which sorts before the release 0.2.1.
file(READ ${PROJECT_SOURCE_DIR}/app.json KELVARION_DESCRIPTOR)
string(JSON KELVARION_VERSION GET "${KELVARION_DESCRIPTOR}" info productVersion)
string(REGEX REPLACE "^[vV]" "" KELVARION_DEB_VERSION "${KELVARION_VERSION}")
string(REPLACE "-" "~" KELVARION_DEB_VERSION "${KELVARION_DEB_VERSION}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/app.json)

set(KELVARION_MAINTAINER "Kelvarion developers <packages@kelvarion.dev>")
set(KELVARION_HOMEPAGE "https://kelvarion.dev")
set(KELVARION_SUMMARY "run local database servers side by side")

# kelvarion.1 from `kelvarion --help`, remade whenever the program is.
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(man ${CMAKE_CURRENT_BINARY_DIR}/man/kelvarion.1)
  add_custom_command(OUTPUT ${man}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1
            --name=${KELVARION_SUMMARY} --version-string=${KELVARION_VERSION}
            --output=${man} $<TARGET_FILE:kelvarion>
    COMMAND gzip -9nf ${man}
    DEPENDS kelvarion
    COMMENT "Writing the man page kelvarion.1 from kelvarion --help")
  add_custom_target(kelvarion_man ALL DEPENDS ${man}.gz)
  install(FILES ${man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT core)
else()
  message(WARNING "help2man not found: no man page (scripts/setup installs it)")
endif()

# The copyright file and the changelog every Debian package carries.
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  COMMAND gzip -9nfk ${CMAKE_CURRENT_BINARY_DIR}/changelog
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog)
add_custom_target(kelvarion_changelog ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kelvarion COMPONENT core)
if(KELVARION_DESKTOP)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kelvarion-desktop COMPONENT desktop)
  # The menu entry runs `kelvarion`, which the package depends on rather than holds.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides-desktop
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME kelvarion-desktop
    COMPONENT desktop)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
if(KELVARION_DESKTOP)
  set(CPACK_COMPONENTS_ALL core desktop)
else()
  set(CPACK_COMPONENTS_ALL core)
endif()
set(CPACK_PACKAGE_NAME kelvarion)
set(CPACK_PACKAGE_VERSION ${KELVARION_DEB_VERSION})
set(CPACK_PACKAGE_VENDOR Kelvarion)
set(CPACK_PACKAGE_CONTACT ${KELVARION_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Each package's description starts with its own summary line (so no common
# CPACK_PACKAGE_DESCRIPTION_SUMMARY, which CPack would put before both).
file(READ ${PROJECT_SOURCE_DIR}/packaging/description KELVARION_DESCRIPTION)
file(READ ${PROJECT_SOURCE_DIR}/packaging/description-desktop KELVARION_DESCRIPTION_DESKTOP)
set(CPACK_DEBIAN_CORE_DESCRIPTION "${KELVARION_SUMMARY}\n${KELVARION_DESCRIPTION}")
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION
  "window and tray of Kelvarion, which runs local database servers\n${KELVARION_DESCRIPTION_DESKTOP}")
set(CPACK_DEBIAN_CORE_PACKAGE_NAME kelvarion)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME kelvarion-desktop)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # kelvarion[-desktop]_<version>_amd64.deb
set(CPACK_DEBIAN_PACKAGE_SOURCE kelvarion)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KELVARION_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KELVARION_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON) # Depends as dpkg-shlibdeps finds them
# libcurl and libarchive are opened when a download needs them (base/lazy_library.h), so
# dpkg-shlibdeps does not see them: the versions Debian 12 has, with what the code calls.
set(CPACK_DEBIAN_CORE_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0), libarchive13 (>= 3.6.0)")
set(CPACK_DEBIAN_CORE_PACKAGE_RECOMMENDS "ca-certificates")
# The window is the desktop part of one version of the program.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "kelvarion (= ${KELVARION_DEB_VERSION})")
# Folders and URLs are opened with xdg-open; installed engines can be used where present.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_CORE_PACKAGE_SUGGESTS "kelvarion-desktop, postgresql, redis-server, mariadb-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS # whatever the builder's umask
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
