# SPDX-License-Identifier: GPL-3.0-or-later
# Gives a Windows program its version resource and its application manifest.
#
#   parvelin_windows_resources(TARGET DESCRIPTION text [UTF8_ARGUMENTS])
#
# UTF8_ARGUMENTS: the program reads its command line as char strings, which Windows gives in
# the ANSI code page unless the manifest asks for UTF-8 (Windows 10 1903 and later).
function(parvelin_windows_resources target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "UTF8_ARGUMENTS" "DESCRIPTION" "")
    get_target_property(parvelin_program ${target} OUTPUT_NAME)
    if(NOT parvelin_program)
        set(parvelin_program ${target})
    endif()
    set(parvelin_description "${arg_DESCRIPTION}")
    string(SUBSTRING "${PARVELIN_RELEASE_DATE}" 0 4 parvelin_release_year)
    set(parvelin_code_page "")
    if(arg_UTF8_ARGUMENTS)
        set(parvelin_code_page "\n      <activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>")
    endif()
    set(folder ${CMAKE_CURRENT_BINARY_DIR}/windows-resources/${target})
    set(parvelin_manifest ${folder}/${parvelin_program}.manifest)
    configure_file(${PROJECT_SOURCE_DIR}/data/windows/program.manifest.in ${parvelin_manifest}
                   @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/data/windows/program.rc.in ${folder}/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${folder}/${target}.rc)
    # windres reads the manifest when it compiles the .rc: a changed manifest rebuilds it.
    set_source_files_properties(${folder}/${target}.rc PROPERTIES OBJECT_DEPENDS
                                ${parvelin_manifest})
endfunction()
