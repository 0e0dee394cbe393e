# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 The Corvane updater developers

# Every source folder is a layer: a static library updater_<folder> whose
# include directory holds that folder alone (a link in the build tree), and
# which links only the layers below it. An include of a higher layer, or of a
# sibling, therefore names no file and fails to compile.
set(UPDATER_LAYER_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/layers)
set(UPDATER_LAYERS)

# updater_layer(<folder> [BELOW <folder>...] [LIBS <target>...])
# The folders below must be declared first. main.cpp stays out: it belongs
# to an executable.
function(updater_layer name)
    cmake_parse_arguments(PARSE_ARGV 1 L "" "" "BELOW;LIBS")
    set(dir ${PROJECT_SOURCE_DIR}/${name})
    set(include_root ${UPDATER_LAYER_INCLUDE_ROOT}/${name})
    file(MAKE_DIRECTORY ${include_root})
    file(CREATE_LINK ${dir} ${include_root}/${name} SYMBOLIC)
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h ${dir}/*.ui ${dir}/resources/*.qrc)
    list(REMOVE_ITEM sources ${dir}/main.cpp)
    add_library(updater_${name} STATIC ${sources})
    target_include_directories(updater_${name} PUBLIC ${include_root})
    set(reach ${name})
    foreach(below IN LISTS L_BELOW)
        if(NOT TARGET updater_${below})
            message(FATAL_ERROR "layer ${name}: declare the layer ${below} first")
        endif()
        target_link_libraries(updater_${name} PUBLIC updater_${below})
        list(APPEND reach ${UPDATER_LAYER_REACH_${below}})
    endforeach()
    list(REMOVE_DUPLICATES reach)
    target_link_libraries(updater_${name} PUBLIC ${L_LIBS})
    set(UPDATER_LAYER_REACH_${name} ${reach} PARENT_SCOPE)
    set(UPDATER_LAYER_BELOW_${name} ${L_BELOW} PARENT_SCOPE)
    set(UPDATER_LAYERS ${UPDATER_LAYERS} ${name} PARENT_SCOPE)
endfunction()
