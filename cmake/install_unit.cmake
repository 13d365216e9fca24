# Install step: the systemd units with the paths of this installation (run by cmake --install).
set(_prefix "${CMAKE_INSTALL_PREFIX}")
# As GNUInstallDirs has it: /usr keeps its settings in /etc, other prefixes in <prefix>/etc.
if(_prefix STREQUAL "/usr" AND VESTRAN_SYSCONFDIR STREQUAL "etc")
    set(_sysconf "/etc")
elseif(IS_ABSOLUTE "${VESTRAN_SYSCONFDIR}")
    set(_sysconf "${VESTRAN_SYSCONFDIR}")
else()
    set(_sysconf "${_prefix}/${VESTRAN_SYSCONFDIR}")
endif()
set(VESTRAN_UNIT_BINDIR "${_prefix}/${VESTRAN_BINDIR}")
set(VESTRAN_UNIT_CONFDIR "${_sysconf}/vestran")
set(VESTRAN_UNIT_DOCDIR "${_prefix}/${VESTRAN_DOCDIR}")
# vestran-emu@.service.in makes two units: vestran-emu@ for serial devices, with no network at
# all, and vestran-emu-net@ for a DEVICE= on a device server (rfc2217://, tcp://, --listen), which
# waits for the network and may reach it; the same hardening otherwise. Other units' sources name
# neither placeholder.
function(vestran_make_unit source built after network)
    set(VESTRAN_UNIT_AFTER "${after}")
    set(VESTRAN_UNIT_NETWORK "${network}")
    configure_file("${source}" "${built}" @ONLY)
    file(READ "${built}" _unit)
    string(REPLACE "\\n" "\n" _unit "${_unit}")
    file(WRITE "${built}" "${_unit}")
endfunction()
if(IS_ABSOLUTE "${VESTRAN_UNITDIR}")
    set(_unitdir "${VESTRAN_UNITDIR}")
else()
    set(_unitdir "${_prefix}/${VESTRAN_UNITDIR}")
endif()
foreach(_unit IN LISTS VESTRAN_UNITS)
    set(_source "${VESTRAN_UNIT_SOURCES}/${_unit}.in")
    set(_built "${VESTRAN_UNIT_BUILT}/${_unit}")
    vestran_make_unit("${_source}" "${_built}" "" "PrivateNetwork=yes\\nRestrictAddressFamilies=AF_UNIX\\nEnvironment=VESTRAN_NETWORK_UNIT=vestran-emu-net@%i")
    file(INSTALL DESTINATION "${_unitdir}" TYPE FILE FILES "${_built}")
    if(_unit STREQUAL "vestran-emu@.service")
        set(_net "${VESTRAN_UNIT_BUILT}/vestran-emu-net@.service")
        vestran_make_unit("${_source}" "${_net}" " network-online.target\\nWants=network-online.target"
                          "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6")
        file(INSTALL DESTINATION "${_unitdir}" TYPE FILE FILES "${_net}")
    endif()
endforeach()
# The alert hooks' folder, empty but for its README (the examples are among the docs).
file(INSTALL DESTINATION "${VESTRAN_UNIT_CONFDIR}/alert.d" TYPE FILE
     FILES "${VESTRAN_UNIT_SOURCES}/alert-hooks/README")
