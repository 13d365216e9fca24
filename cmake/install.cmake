# Installing the Linux programs: binaries, the private image library, man pages, the systemd unit.
#
# libzorvex.so is private to these programs (no headers installed, no promise of a stable
# interface to anybody else), so it goes into a folder of its own, <libdir>/vestran, and the
# programs find it through a RUNPATH relative to themselves ($ORIGIN/..). That keeps an
# installed tree movable (a temporary prefix works as /usr does) and keeps the library out of
# the system's search path, where a SONAME and a library package of its own would be owed.
include(GNUInstallDirs)

set(VESTRAN_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/vestran")
set(VESTRAN_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd unit goes: relative to the prefix, or absolute (the .deb uses /lib/systemd/system)")
option(VESTRAN_MAN_PAGES "Generate the man pages from --help with help2man" ON)

find_program(VESTRAN_GZIP gzip)
set(VESTRAN_MAN_PAGES_WANTED ${VESTRAN_MAN_PAGES}) # a page written as source needs only gzip
if(VESTRAN_MAN_PAGES)
    find_program(VESTRAN_HELP2MAN help2man)
    if(NOT VESTRAN_HELP2MAN OR NOT VESTRAN_GZIP)
        message(WARNING "help2man or gzip not found: no man pages (Debian: apt-get install help2man)")
        set(VESTRAN_MAN_PAGES OFF)
    endif()
endif()

file(RELATIVE_PATH _vestran_bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${VESTRAN_PRIVATE_LIBDIR}")
set(VESTRAN_INSTALL_RUNPATH "$ORIGIN/${_vestran_bin_to_lib}")

# vestran_install_program(TARGET SUMMARY [PAGE SOURCE]): the program in bin/ with a RUNPATH to
# the private library, and its man page, gzipped as Debian wants it: made at build time from its
# own --help (help2man), or, with PAGE, the roff source given (a program of many commands, each
# with its own options, which help2man cannot lay out). SUMMARY is the man page's one-line NAME
# description.
function(vestran_install_program target summary)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "PAGE" "")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${VESTRAN_INSTALL_RUNPATH}")
    # RUNPATH rather than RPATH: LD_LIBRARY_PATH may still override it when debugging.
    target_link_options(${target} PRIVATE "LINKER:--enable-new-dtags")
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    set(page ${CMAKE_BINARY_DIR}/man/${target}.1)
    if(arg_PAGE AND VESTRAN_GZIP AND VESTRAN_MAN_PAGES_WANTED)
        # The source names the version as @VESTRAN_VERSION@.
        set(VESTRAN_VERSION ${PROJECT_VERSION})
        configure_file(${arg_PAGE} ${page}.source @ONLY)
        add_custom_command(OUTPUT ${page}.gz
            COMMAND ${CMAKE_COMMAND} -E copy ${page}.source ${page}
            COMMAND ${VESTRAN_GZIP} -9nf ${page}
            DEPENDS ${page}.source
            COMMENT "Man page ${target}.1"
            VERBATIM)
        add_custom_target(${target}-man ALL DEPENDS ${page}.gz)
        install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    elseif(VESTRAN_MAN_PAGES)
        add_custom_command(OUTPUT ${page}.gz
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
            COMMAND ${VESTRAN_HELP2MAN} --no-info --no-discard-stderr --section=1
                    "--name=${summary}" "--version-string=${PROJECT_VERSION}"
                    --output=${page} $<TARGET_FILE:${target}>
            COMMAND ${VESTRAN_GZIP} -9nf ${page}
            DEPENDS ${target}
            COMMENT "Man page ${target}.1 from its --help"
            VERBATIM)
        add_custom_target(${target}-man ALL DEPENDS ${page}.gz)
        install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
endfunction()

# Called once every program's target exists: installs what was built.
function(vestran_install_all)
    install(TARGETS zorvex LIBRARY DESTINATION ${VESTRAN_PRIVATE_LIBDIR} NAMELINK_SKIP)
    vestran_install_program(vestran-emu
        "serve a floppy image to a machine controller as a VESTRAN unit does")
    if(TARGET vestran-disk)
        vestran_install_program(vestran-disk
            "list, read and change the programs on a VESTRAN disk, an image or a live unit"
            PAGE ${PROJECT_SOURCE_DIR}/docs/vestran-disk.1)
    endif()

    # The systemd template unit: instance = a name, settings in <sysconfdir>/vestran/NAME.conf.
    # Made at install time, so its paths follow the prefix given to cmake --install.
    install(CODE "
        set(VESTRAN_UNIT_SOURCE \"${PROJECT_SOURCE_DIR}/packaging/vestran-emu@.service.in\")
        set(VESTRAN_UNIT_BUILT \"${CMAKE_BINARY_DIR}/packaging/vestran-emu@.service\")
        set(VESTRAN_UNIT_NET_BUILT \"${CMAKE_BINARY_DIR}/packaging/vestran-emu-net@.service\")
        set(VESTRAN_UNITDIR \"${VESTRAN_SYSTEMD_UNITDIR}\")
        set(VESTRAN_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
        set(VESTRAN_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
        set(VESTRAN_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")")
    install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_unit.cmake)
    # The off-box backup of an instance, and the timer that starts it daily.
    install(CODE "
        set(VESTRAN_UNIT_SOURCE \"${PROJECT_SOURCE_DIR}/packaging/vestran-backup@.service.in\")
        set(VESTRAN_UNIT_BUILT \"${CMAKE_BINARY_DIR}/packaging/vestran-backup@.service\")
        unset(VESTRAN_UNIT_NET_BUILT)")
    install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_unit.cmake)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/vestran-backup@.timer
            DESTINATION ${VESTRAN_SYSTEMD_UNITDIR})
    # The serial drivers loaded at boot, before the unit's device list is made (see the file).
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/modules-load.conf
            DESTINATION lib/modules-load.d RENAME vestran.conf)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/example.conf
            DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples RENAME press1.conf)
    # What a technician needs beside the programs: deploying, moving a unit's disk, the protocol.
    install(FILES ${PROJECT_SOURCE_DIR}/docs/deploy.md ${PROJECT_SOURCE_DIR}/docs/moving-from-a-unit.md
                  ${PROJECT_SOURCE_DIR}/docs/protocol.md
            DESTINATION ${CMAKE_INSTALL_DOCDIR})
endfunction()
