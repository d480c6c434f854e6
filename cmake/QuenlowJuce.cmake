# JUCE for Quenlow: Debian's JUCE 7.0.5 package, built from a patched copy of its modules.
#
# The copy lives in the build tree and is refreshed whenever a patch changes; the module targets that
# find_package(JUCE) defines are pointed at it, so both the plug-ins and the test host compile the
# mended sources. JUCE itself is never vendored. The patches in cmake/patches are a series, one per
# concern, applied in the order of their names; each says at its head what it mends and which threads
# may be inside it.

find_package(JUCE CONFIG REQUIRED)

file(GLOB QUENLOW_JUCE_PATCHES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/patches/*.patch")
list(SORT QUENLOW_JUCE_PATCHES)
set(QUENLOW_JUCE_ORIGINAL "${JUCE_MODULES_DIR}")
set(QUENLOW_JUCE_MODULES "${CMAKE_BINARY_DIR}/juce-modules")

# A changed patch re-runs the configuration, which refreshes the copy.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUENLOW_JUCE_PATCHES})
set(_quenlow_patch_hash "")
foreach(_patch IN LISTS QUENLOW_JUCE_PATCHES)
    file(SHA256 "${_patch}" _hash)
    get_filename_component(_name "${_patch}" NAME)
    string(APPEND _quenlow_patch_hash "${_name} ${_hash}\n")
endforeach()
set(_quenlow_stamp "${QUENLOW_JUCE_MODULES}/.quenlow-patch")
set(_quenlow_current_stamp "")
if(EXISTS "${_quenlow_stamp}")
    file(READ "${_quenlow_stamp}" _quenlow_current_stamp)
endif()

if(NOT _quenlow_current_stamp STREQUAL _quenlow_patch_hash)
    message(STATUS "Copying JUCE modules from ${QUENLOW_JUCE_ORIGINAL} and applying the patches")
    file(REMOVE_RECURSE "${QUENLOW_JUCE_MODULES}")
    file(COPY "${QUENLOW_JUCE_ORIGINAL}/" DESTINATION "${QUENLOW_JUCE_MODULES}")
    find_program(PATCH_PROGRAM patch REQUIRED)
    foreach(_patch IN LISTS QUENLOW_JUCE_PATCHES)
        execute_process(COMMAND "${PATCH_PROGRAM}" -p1 --forward --input "${_patch}"
                        WORKING_DIRECTORY "${QUENLOW_JUCE_MODULES}"
                        RESULT_VARIABLE _quenlow_patch_result OUTPUT_VARIABLE _quenlow_patch_output
                        ERROR_VARIABLE _quenlow_patch_output)
        if(NOT _quenlow_patch_result EQUAL 0)
            message(FATAL_ERROR "Could not apply ${_patch} to the JUCE modules:\n${_quenlow_patch_output}")
        endif()
    endforeach()
    file(WRITE "${_quenlow_stamp}" "${_quenlow_patch_hash}")
endif()

# Point every JUCE module target at the patched copy.
get_property(_quenlow_targets DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" PROPERTY BUILDSYSTEM_TARGETS)
foreach(_target IN LISTS _quenlow_targets)
    if(NOT _target MATCHES "^juce_")
        continue()
    endif()
    foreach(_property INTERFACE_SOURCES INTERFACE_INCLUDE_DIRECTORIES INTERFACE_JUCE_MODULE_SOURCES
                      INTERFACE_JUCE_MODULE_HEADERS INTERFACE_JUCE_MODULE_PATH)
        get_target_property(_value ${_target} ${_property})
        if(_value)
            string(REPLACE "${QUENLOW_JUCE_ORIGINAL}" "${QUENLOW_JUCE_MODULES}" _value "${_value}")
            set_target_properties(${_target} PROPERTIES ${_property} "${_value}")
        endif()
    endforeach()
endforeach()

# Settings every translation unit that sees JUCE must agree on. The plug-ins read no audio files, so
# the Ogg Vorbis and FLAC codecs stay out: juce_dsp (the saturation's oversampler) draws in
# juce_audio_formats, whose codecs would otherwise tie every bundle to the system's codec libraries.
add_library(quenlow_juce_settings INTERFACE)
target_compile_definitions(quenlow_juce_settings INTERFACE
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_USE_OGGVORBIS=0
    JUCE_USE_FLAC=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_MODAL_LOOPS_PERMITTED=0
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)

# The JUCE modules the plug-ins use, compiled once into a static library that every plug-in, test and
# benchmark links. HOSTING adds VST3 hosting for the test host, which must not end up inside the
# plug-ins, so the host gets a build of the modules of its own.
set(QUENLOW_JUCE_MODULE_LIST
    juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
    juce_audio_basics juce_audio_formats juce_audio_processors juce_dsp)

function(quenlow_add_juce_library name)
    cmake_parse_arguments(ARG "HOSTING" "" "MODULES" ${ARGN})
    add_library(${name} STATIC)
    set(_modules)
    foreach(_module IN LISTS ARG_MODULES)
        list(APPEND _modules juce::${_module})
    endforeach()
    target_link_libraries(${name}
        PRIVATE ${_modules} juce::juce_recommended_config_flags
        PUBLIC quenlow_juce_settings juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
    if(ARG_HOSTING)
        target_compile_definitions(${name} PUBLIC JUCE_PLUGINHOST_VST3=1)
    else()
        target_compile_definitions(${name} PUBLIC JUCE_PLUGINHOST_VST3=0)
    endif()
    # Consumers see the module headers and the modules' own definitions without compiling the modules.
    set(_definitions)
    foreach(_module IN LISTS ARG_MODULES)
        list(APPEND _definitions $<TARGET_PROPERTY:juce::${_module},INTERFACE_COMPILE_DEFINITIONS>)
    endforeach()
    target_compile_definitions(${name} INTERFACE ${_definitions})
    target_include_directories(${name} SYSTEM INTERFACE
        "${QUENLOW_JUCE_MODULES}"
        "${QUENLOW_JUCE_MODULES}/juce_audio_processors/format_types/VST3_SDK")
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

quenlow_add_juce_library(quenlow_juce MODULES ${QUENLOW_JUCE_MODULE_LIST})
