# Install rules and the Debian package (CPack). `scripts/package` builds the package:
#   glimpsor_<version>_amd64.deb with /usr/bin/glimpsor, the systemd unit, /etc/default/glimpsor
#   (a conffile listing every setting with its default), the npm packages of the blocking options
#   under /usr/share/glimpsor/blocker and the maintainer scripts that make the service user and its
#   directories (deploy/debian, deploy/systemd).
if(NOT TARGET glimpsor)
  return()
endif()

install(TARGETS glimpsor RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/systemd/glimpsor.service
  DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/glimpsor.default
  DESTINATION /etc/default RENAME glimpsor)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/glimpsor)
# The npm packages the blocking options inject or run (GLIMPSOR_BLOCKER_DIR's default), as
# scripts/setup installed them from deploy/blocker's lock file (npm ci): installing fails when
# they are not there.
install(FILES ${PROJECT_SOURCE_DIR}/deploy/blocker/package.json
  ${PROJECT_SOURCE_DIR}/deploy/blocker/package-lock.json DESTINATION share/glimpsor/blocker)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/deploy/blocker/node_modules
  DESTINATION share/glimpsor/blocker USE_SOURCE_PERMISSIONS)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME glimpsor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "glimpsor maintainers <glimpsor@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP service that turns a web page into a PNG")
set(CPACK_PACKAGE_DESCRIPTION
  "glimpsor answers GET /?url=<page> with a screenshot of the page, taken by headless Chromium.
 It runs as a systemd service under its own unprivileged user.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared libraries from dpkg-shlibdeps; the browser, the fonts real pages need, adduser for the
# maintainer scripts, and the filter lists block_ads reads by default (GLIMPSOR_AD_LISTS).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "adduser, chromium, fonts-noto-core, fonts-noto-cjk, fonts-noto-color-emoji, webext-ublock-origin-chromium")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles
  ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
  ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
  ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
