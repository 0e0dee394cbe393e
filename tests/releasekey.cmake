# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Corvane updater developers
# Configures the source tree SRC in fresh folders below WORK and checks the
# release key choice: no key fails and says how to give one or choose the demo
# key; the demo key's file given as a publisher's key fails too.
function(configure_expecting_failure name pattern)
    set(dir "${WORK}/${name}")
    file(REMOVE_RECURSE "${dir}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SRC}" -B "${dir}" -G Ninja ${ARGN}
                    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    file(REMOVE_RECURSE "${dir}")
    string(REGEX REPLACE "[ \t\r\n]+" " " text "${out} ${err}")
    if(result EQUAL 0)
        message(FATAL_ERROR "${name}: configure succeeded")
    endif()
    if(NOT text MATCHES "${pattern}")
        message(FATAL_ERROR "${name}: message does not match '${pattern}':\n${out}\n${err}")
    endif()
    message(STATUS "${name}: refused as expected")
endfunction()

configure_expecting_failure(no-key
    "No release key chosen.*-DUPDATER_PUBLIC_KEY_DER=.*-DUPDATER_DEMO_KEY=ON")
configure_expecting_failure(demo-file-as-own-key
    "names the demo release key.*-DUPDATER_DEMO_KEY=ON"
    "-DUPDATER_PUBLIC_KEY_DER=${SRC}/demo/keys/release-public.der")
