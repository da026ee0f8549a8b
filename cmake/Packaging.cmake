# SPDX-License-Identifier: GPL-3.0-or-later
# `cpack -G DEB` in the build directory makes a Debian package of what `cmake --install` puts in
# place, its dependencies read from the libraries the program links.
set(CPACK_PACKAGE_NAME parvelin)
set(CPACK_PACKAGE_VENDOR "The Parvelin developers")
set(CPACK_PACKAGE_CONTACT "The Parvelin developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "Parvelin shows plain text and its scrambled form in two panes side \
by side,\nconverts either into the other line by line, and loads and saves either pane\nas a \
text file.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")

include(CPack)
