# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Corvane updater developers
# Configures the source tree SRC in fresh folders below WORK and checks the
# release key choice, as a new publisher meets it: without a key only the
# tools are configured and the message gives the next commands; the configure
# command that MAKERELEASE --generate-key prints (for its build folder BUILD)
# works on an existing folder, also one that chose the demo key; a list of keys
# is compiled in whole; wrong choices fail and say how to choose.
function(run_configure name expect_success pattern)
    set(dir "${WORK}/${name}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SRC}" -B "${dir}" -G Ninja ${ARGN}
                    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(REGEX REPLACE "[ \t\r\n]+" " " text "${out} ${err}")
    if(expect_success AND NOT result EQUAL 0)
        message(FATAL_ERROR "${name}: configure failed:\n${out}\n${err}")
    elseif(NOT expect_success AND result EQUAL 0)
        message(FATAL_ERROR "${name}: configure succeeded")
    endif()
    if(NOT text MATCHES "${pattern}")
        message(FATAL_ERROR "${name}: message does not match '${pattern}':\n${out}\n${err}")
    endif()
    message(STATUS "${name}: as expected")
endfunction()

# Whether the folder's build file has a target building file (relative).
function(expect_target name file present)
    file(STRINGS "${WORK}/${name}/build.ninja" rules REGEX "^build ${file}:")
    if(present AND NOT rules)
        message(FATAL_ERROR "${name}: no target ${file}")
    elseif(NOT present AND rules)
        message(FATAL_ERROR "${name}: unexpected target ${file}")
    endif()
endfunction()

# Runs the configure command makerelease printed for its own build folder,
# on the folder name instead.
function(run_printed_command name printed)
    string(REGEX MATCH "\n  cmake -S [^\n]*-DUPDATER_PUBLIC_KEY_DER=[^\n]*" command "${printed}")
    if(NOT command)
        message(FATAL_ERROR "no configure command in:\n${printed}")
    endif()
    string(STRIP "${command}" command)
    string(REPLACE " -B ${BUILD} " " -B ${WORK}/${name} " command "${command}")
    execute_process(COMMAND sh -c "${command}" RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${name}: the printed command failed: ${command}\n${out}\n${err}")
    endif()
    message(STATUS "${name}: the printed command works")
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(keys "${WORK}/keys")
foreach(key first second)
    execute_process(COMMAND "${MAKERELEASE}" --generate-key "${keys}/${key}" --bits 2048
                    RESULT_VARIABLE result OUTPUT_VARIABLE printed_${key} ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "makerelease --generate-key failed: ${err}")
    endif()
endforeach()
set(first_key "${keys}/first/release-public.der")
set(second_key "${keys}/second/release-public.der")
set(demo_key "${SRC}/demo/keys/release-public.der")
set(fast -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=OFF)

run_configure(demo-file-as-own-key OFF
    "names the demo release key.*-S ${SRC} -B ${WORK}/demo-file-as-own-key -UUPDATER_PUBLIC_KEY_DER -DUPDATER_DEMO_KEY=ON"
    "-DUPDATER_PUBLIC_KEY_DER=${demo_key}")
run_configure(both-given OFF
    "Both UPDATER_PUBLIC_KEY_DER and UPDATER_DEMO_KEY=ON are given.*-DUPDATER_DEMO_KEY=OFF.*-UUPDATER_PUBLIC_KEY_DER -DUPDATER_DEMO_KEY=ON"
    -DUPDATER_DEMO_KEY=ON "-DUPDATER_PUBLIC_KEY_DER=${first_key}")
run_configure(missing-key OFF "no such file: ${WORK}/nothing.der" "-DUPDATER_PUBLIC_KEY_DER=${WORK}/nothing.der")
run_configure(pem-key OFF "is not a DER key.*openssl rsa -pubin" "-DUPDATER_PUBLIC_KEY_DER=${SRC}/README.md")

# No key: the tools alone, and the way on.
run_configure(no-key ON
    "No release key chosen: only the tools are built.*cmake --build ${WORK}/no-key .*${WORK}/no-key/tools/makerelease --generate-key .*-S ${SRC} -B ${WORK}/no-key -DUPDATER_DEMO_KEY=ON")
foreach(tool makerelease versionservice makeimages)
    expect_target(no-key tools/${tool} ON)
endforeach()
expect_target(no-key update OFF)
run_printed_command(no-key "${printed_first}")
expect_target(no-key update ON)

# A folder that chose the demo key first takes the printed command too.
run_configure(demo-first ON "" -DUPDATER_DEMO_KEY=ON ${fast})
run_printed_command(demo-first "${printed_first}")
expect_target(demo-first update ON)

# Old and new key while a publisher moves to the new one: both compiled in.
run_configure(two-keys ON "" "-DUPDATER_PUBLIC_KEY_DER=${first_key}\;${second_key}" ${fast})
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK}/two-keys" --target generated/publickey.cpp
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(READ "${WORK}/two-keys/generated/publickey.cpp" source)
if(NOT result EQUAL 0 OR NOT source MATCHES "TRUSTED_KEY_COUNT = 2;" OR NOT source MATCHES "PUBLIC_KEY_IS_DEMO = false;")
    message(FATAL_ERROR "two-keys: the generated key list is wrong:\n${out}\n${err}\n${source}")
endif()
message(STATUS "two-keys: both keys compiled in")
file(REMOVE_RECURSE "${WORK}")
