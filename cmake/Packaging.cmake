# What `cmake --install` lays out besides the programs, and the Debian package `cpack` makes of it.
include(GNUInstallDirs)

# The shipped click. The client reads ./kick.mp3 only; this copy is there for the user to take.
if(EXISTS ${PROJECT_SOURCE_DIR}/assets/kick.mp3)
    install(FILES ${PROJECT_SOURCE_DIR}/assets/kick.mp3
            DESTINATION ${CMAKE_INSTALL_DATADIR}/tickwhistle)
endif()

# The user unit that starts the client with the session, or at boot for a lingering user. Its
# paths are the installed programs' and click's, known only when installing: the package
# installs under /usr whatever the build was configured with.
set(tw_user_unit ${CMAKE_CURRENT_BINARY_DIR}/systemd/tickwhistle.service)
install(CODE "
    set(TW_BIN_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(TW_CLICK_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/tickwhistle\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/tickwhistle.service.in\" \"${tw_user_unit}\"
                   @ONLY)")
# Where systemd looks for the user units of packages (and of /usr/local).
install(FILES ${tw_user_unit} DESTINATION lib/systemd/user)

# Manual pages go out compressed, as man-db and Debian expect; `gzip -n` leaves out the name and
# time stamp so that the same page always gives the same package.
find_program(TICKWHISTLE_GZIP gzip)
set(tw_manual_pages)
foreach(page IN ITEMS tickwhistle.1 tickwhistle-demo-server.1)
    set(page_source ${PROJECT_SOURCE_DIR}/docs/${page})
    if(NOT EXISTS ${page_source})
        continue()
    endif()
    if(TICKWHISTLE_GZIP)
        set(page_copy ${CMAKE_CURRENT_BINARY_DIR}/man/${page})
        add_custom_command(OUTPUT ${page_copy}.gz
            COMMAND ${CMAKE_COMMAND} -E copy ${page_source} ${page_copy}
            COMMAND ${TICKWHISTLE_GZIP} -9 -n -f ${page_copy}
            DEPENDS ${page_source}
            COMMENT "Compressing manual page ${page}"
            VERBATIM)
        list(APPEND tw_manual_pages ${page_copy}.gz)
    else()
        list(APPEND tw_manual_pages ${page_source})
    endif()
endforeach()
if(tw_manual_pages)
    add_custom_target(tickwhistle-manual ALL DEPENDS ${tw_manual_pages})
    install(FILES ${tw_manual_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tickwhistle)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tickwhistle developers")
set(CPACK_PACKAGE_CONTACT "Tickwhistle developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console client for a network-driven metronome")
# Paragraphs apart by an empty line; CPack indents the lines as a Debian control file wants.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Tickwhistle finds a metronome server on the local network by its UDP discovery\n"
    "broadcast, connects to it over TCP, prints the server's messages and plays a\n"
    "short MP3 click through ALSA on every beat the server sets. Every line typed\n"
    "on the console goes to the server.\n"
    "\n"
    "The package also holds tickwhistle-demo-server, a small server to try the\n"
    "client with on one machine, the shipped click in /usr/share/tickwhistle, and\n"
    "a systemd user unit that starts the client with the user's session.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tickwhistle developers")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps (from dpkg-dev) works out Depends from the libraries the programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Routes ALSA's default device to PulseAudio or PipeWire, where most desktops have their sound.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libasound2-plugins)

# The package is for the machine the programs are built for, which a cross build (the arm64
# preset) makes other than this one; CPack alone would name this machine's. Debian's name for the
# compiler's multiarch triplet: arm64 for aarch64-linux-gnu, amd64 for x86_64-linux-gnu.
find_program(TICKWHISTLE_DPKG_ARCHITECTURE dpkg-architecture)
if(TICKWHISTLE_DPKG_ARCHITECTURE AND CMAKE_LIBRARY_ARCHITECTURE)
    execute_process(
        COMMAND ${TICKWHISTLE_DPKG_ARCHITECTURE} --host-type ${CMAKE_LIBRARY_ARCHITECTURE}
                --query DEB_HOST_ARCH
        OUTPUT_VARIABLE tw_debian_architecture OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET RESULT_VARIABLE tw_architecture_status)
    if(tw_architecture_status EQUAL 0 AND tw_debian_architecture)
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${tw_debian_architecture})
    endif()
endif()

include(CPack)

# Builds the package, installs it with apt into a fresh Debian root and starts the client there.
# It needs root, the Debian mirror and a few minutes, so CI turns it on and ordinary runs leave it.
option(TICKWHISTLE_PACKAGE_TEST "Register the package check (needs root and the Debian mirror)" OFF)
if(TICKWHISTLE_PACKAGE_TEST AND BUILD_TESTING)
    add_test(NAME package.install_and_start
        COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/check.sh ${CMAKE_BINARY_DIR})
    # Serial: unpacking a root and running apt would steal the time the audio tests keep.
    set_tests_properties(package.install_and_start PROPERTIES
        LABELS package TIMEOUT 1200 RUN_SERIAL TRUE SKIP_RETURN_CODE 77)
endif()
