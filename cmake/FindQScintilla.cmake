# SPDX-License-Identifier: GPL-3.0-or-later
#[=======================================================================[.rst:
FindQScintilla
--------------

Finds QScintilla built for Qt 6 and gives the imported target ``QScintilla::QScintilla``.
Find Qt6 Widgets first: its include directories are searched for the headers.

Result variables: ``QScintilla_FOUND``, ``QScintilla_INCLUDE_DIR``, ``QScintilla_LIBRARY``
(or ``QScintilla_LIBRARY_RELEASE`` and ``QScintilla_LIBRARY_DEBUG``).
#]=======================================================================]

find_path(QScintilla_INCLUDE_DIR Qsci/qsciscintilla.h
          HINTS ${Qt6Widgets_INCLUDE_DIRS} ${Qt6_DIR}/../../../include
          PATH_SUFFIXES qt6 Qt6 include include/qt6)

# Debian and MSYS2 name it qscintilla2_qt6; a debug build adds d on Windows and _debug on macOS;
# older or hand-made builds are plain qscintilla2.
find_library(QScintilla_LIBRARY_RELEASE NAMES qscintilla2_qt6 qscintilla2
             HINTS ${Qt6_DIR}/../.. PATH_SUFFIXES lib)
find_library(QScintilla_LIBRARY_DEBUG NAMES qscintilla2_qt6d qscintilla2_qt6_debug qscintilla2d
             HINTS ${Qt6_DIR}/../.. PATH_SUFFIXES lib debug/lib)

include(SelectLibraryConfigurations)
select_library_configurations(QScintilla)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(QScintilla REQUIRED_VARS QScintilla_LIBRARY QScintilla_INCLUDE_DIR)

if(QScintilla_FOUND AND NOT TARGET QScintilla::QScintilla)
    add_library(QScintilla::QScintilla UNKNOWN IMPORTED)
    set_target_properties(QScintilla::QScintilla PROPERTIES
                          INTERFACE_INCLUDE_DIRECTORIES "${QScintilla_INCLUDE_DIR}")
    if(QScintilla_LIBRARY_RELEASE)
        set_property(TARGET QScintilla::QScintilla APPEND PROPERTY IMPORTED_CONFIGURATIONS RELEASE)
        set_target_properties(QScintilla::QScintilla PROPERTIES
                              IMPORTED_LOCATION_RELEASE "${QScintilla_LIBRARY_RELEASE}")
    endif()
    if(QScintilla_LIBRARY_DEBUG)
        set_property(TARGET QScintilla::QScintilla APPEND PROPERTY IMPORTED_CONFIGURATIONS DEBUG)
        set_target_properties(QScintilla::QScintilla PROPERTIES
                              IMPORTED_LOCATION_DEBUG "${QScintilla_LIBRARY_DEBUG}")
    endif()
    if(NOT QScintilla_LIBRARY_RELEASE OR NOT QScintilla_LIBRARY_DEBUG)
        # One build serves every configuration.
        set_target_properties(QScintilla::QScintilla PROPERTIES
                              IMPORTED_LOCATION "${QScintilla_LIBRARY}")
    endif()
    # As the library's own qmake feature file does: a Windows DLL's classes are then imported.
    set_target_properties(QScintilla::QScintilla PROPERTIES
                          INTERFACE_COMPILE_DEFINITIONS QSCINTILLA_DLL
                          INTERFACE_LINK_LIBRARIES Qt6::Widgets)
endif()

mark_as_advanced(QScintilla_INCLUDE_DIR QScintilla_LIBRARY_RELEASE QScintilla_LIBRARY_DEBUG)
