# Fails the build when a module includes a header of a module it may not use, or one inside a
# module rather than on its face, so that the dependencies between the folders of src/ run one
# way, as their libraries link, and only through what each module shows:
#   protocol, decode, device -> core;  playout -> device, core;  output -> playout, device, core;  click -> decode, output, core;
#   link -> protocol, core;  realtime -> core;
#   the driver (src/main.cpp) -> all of them;  the demo server (tools/) -> protocol, core.
# A unit test (tests/unit/<module>_*.cpp and the programs listed below) may use its own module
# and what that module may use, and the test helpers beside it.
# Run as: cmake -DROOT=<source dir> -P CheckLayering.cmake
cmake_minimum_required(VERSION 3.25)
set(may_use_core "")
set(may_use_protocol core)
set(may_use_decode core)
set(may_use_device core)
set(may_use_playout core device)
set(may_use_output core device playout)
set(may_use_click core decode output)
set(may_use_link core protocol)
set(may_use_realtime core)
set(may_use_tools core protocol)

# A module's face: the headers other modules may include; the rest are its inside. A module not
# listed here shows all of its headers.
set(face_decode Mp3Decoder.h)
set(face_device PcmDevice.h AlsaDevice.h)
set(face_output AudioOutput.h Player.h)
set(face_playout Playout.h VoidTimeline.h)
set(face_realtime RealtimeKit.h)

include(${CMAKE_CURRENT_LIST_DIR}/TestModules.cmake)

function(check_file file module)
    file(STRINGS ${file} lines REGEX "^#include \"[a-z]+/")
    file(RELATIVE_PATH shown ${ROOT} ${file})
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^#include \"([a-z]+)/.*$" "\\1" used "${line}")
        string(REGEX REPLACE "^#include \"[a-z]+/([^\"]+)\".*$" "\\1" header "${line}")
        if(NOT used STREQUAL module AND NOT used IN_LIST may_use_${module})
            message(SEND_ERROR "${shown}: ${module} may not use ${used} (${line}); "
                               "it may use: ${module} ${may_use_${module}}")
        elseif(NOT used STREQUAL module AND DEFINED face_${used}
               AND NOT header IN_LIST face_${used})
            message(SEND_ERROR "${shown}: ${header} is inside ${used} (${line}); "
                               "its face is: ${face_${used}}")
        endif()
    endforeach()
endfunction()

foreach(module core protocol decode device playout output click link realtime)
    file(GLOB sources ${ROOT}/src/${module}/*.h ${ROOT}/src/${module}/*.cpp)
    foreach(file IN LISTS sources)
        check_file(${file} ${module})
    endforeach()
endforeach()
file(GLOB sources ${ROOT}/tools/*.h ${ROOT}/tools/*.cpp)
foreach(file IN LISTS sources)
    check_file(${file} tools)
endforeach()
file(GLOB tests ${ROOT}/tests/unit/*_test.cpp)
foreach(file IN LISTS tests)
    get_filename_component(name ${file} NAME_WE)
    string(REGEX REPLACE "_test$" "" name ${name})
    if(NOT DEFINED test_module_${name})
        file(RELATIVE_PATH shown ${ROOT} ${file})
        message(SEND_ERROR "${shown}: say in cmake/TestModules.cmake which module it tests")
    else()
        check_file(${file} ${test_module_${name}})
    endif()
endforeach()
