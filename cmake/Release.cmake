# SPDX-License-Identifier: GPL-3.0-or-later
# The release is the newest entry of debian/changelog. Its version must be the project's, and
# its date is the one the metainfo and the manual pages give, so that building again later, or
# elsewhere, gives the same files.
set(PARVELIN_CHANGELOG ${PROJECT_SOURCE_DIR}/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PARVELIN_CHANGELOG})
file(STRINGS ${PARVELIN_CHANGELOG} parvelin_changelog_lines)

list(GET parvelin_changelog_lines 0 parvelin_heading)
if(NOT parvelin_heading MATCHES "^parvelin \\(([^)]+)\\) ")
    message(FATAL_ERROR "${PARVELIN_CHANGELOG} does not start with an entry: ${parvelin_heading}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${PARVELIN_CHANGELOG} is at version ${CMAKE_MATCH_1}, the project at "
                        "${PROJECT_VERSION}")
endif()

# The entry's trailer: " -- Name <address>  Mon, 21 Dec 2026 19:00:00 +0000".
set(parvelin_trailer_pattern
    "^ -- .+  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
foreach(line IN LISTS parvelin_changelog_lines)
    if(line MATCHES "${parvelin_trailer_pattern}")
        set(parvelin_day ${CMAKE_MATCH_1})
        set(parvelin_month_name ${CMAKE_MATCH_2})
        set(parvelin_year ${CMAKE_MATCH_3})
        break()
    endif()
endforeach()
set(parvelin_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND parvelin_months "${parvelin_month_name}" parvelin_month)
if(NOT DEFINED parvelin_year OR parvelin_month EQUAL -1)
    message(FATAL_ERROR "${PARVELIN_CHANGELOG}: the newest entry has no date that can be read")
endif()
math(EXPR parvelin_month "${parvelin_month} + 1")
foreach(part IN ITEMS parvelin_day parvelin_month)
    string(LENGTH "${${part}}" length)
    if(length EQUAL 1)
        string(PREPEND ${part} 0)
    endif()
endforeach()
set(PARVELIN_RELEASE_DATE ${parvelin_year}-${parvelin_month}-${parvelin_day})
