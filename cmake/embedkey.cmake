# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Corvane updater developers
# Writes the DER_COUNT key files given as DER0, DER1, ... into a C++ source OUT
# defining TRUSTED_KEYS, TRUSTED_KEY_COUNT and PUBLIC_KEY_IS_DEMO (true when
# DEMO is set: the demo key was chosen). No key gives an empty list.
set(arrays "")
set(entries "")
set(sources "")
set(count 0)
while(count LESS DER_COUNT)
    set(der "${DER${count}}")
    string(APPEND sources " ${der}")
    file(READ "${der}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND arrays "const unsigned char key${count}[] = {${bytes}};\n")
    string(APPEND entries "{key${count}, sizeof key${count}}, ")
    math(EXPR count "${count} + 1")
endwhile()
if(count EQUAL 0)
    # An array cannot be empty; the count says there is no key.
    set(entries "{nullptr, 0}")
endif()
if(DEMO)
    set(is_demo true)
else()
    set(is_demo false)
endif()
file(WRITE "${OUT}"
"// Generated from${sources}; do not edit.\n"
"#include \"download/tomcryptutil.h\"\n"
"namespace {\n${arrays}}\n"
"extern const TrustedKey TRUSTED_KEYS[] = {${entries}};\n"
"extern const int TRUSTED_KEY_COUNT = ${count};\n"
"extern const bool PUBLIC_KEY_IS_DEMO = ${is_demo};\n")
