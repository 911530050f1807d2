# The Debian package, made by CPack from the project's install rules: `cpack -G DEB` in the
# build folder (scripts/package.sh). Dependencies come from the binaries (dpkg-shlibdeps).
set(TAVLIN_PACKAGE_MAINTAINER "Kelvadorine <packages@kelvadorine.com>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavlin)
set(CPACK_PACKAGE_VENDOR Kelvadorine)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TAVLIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
# Debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "binaural renderer for headphones: application, virtual device, plug-in")
# CPack puts the summary first; no double quotes (they are written into CPackConfig.cmake).
set(CPACK_PACKAGE_DESCRIPTION "Sonovane renders stereo, 5.1, 7.1 and 7.1.4 speaker beds to binaural stereo
for headphones. tavlin-standalone, the application (menu entry Sonovane),
renders an input device, or what other programs play into Sonovane Link, to a
chosen output. sonovane-link publishes Sonovane Link, a 16-channel PipeWire
output device; its user unit is enabled for every user. The VST3 and LV2
plug-in Kelvadorine Sonovane renders multichannel buses in digital audio
workstations, and tavlin-render renders files offline.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://kelvadorine.com)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the libraries do not say: the audio server the programs and the unit talk to (the
# default HRTF set comes with libmysofa1, which the binaries link), its session manager, and
# the font the meters draw their digits with.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pipewire")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wireplumber | pipewire-media-session, fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
