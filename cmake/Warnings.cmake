# Every target of ours gets the same strict warnings; CI turns them into errors.
option(TICKWHISTLE_WERROR "Treat compiler warnings as errors" OFF)

function(tickwhistle_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion)
    if(TICKWHISTLE_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
