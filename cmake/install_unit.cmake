# Install step: the systemd unit with the paths of this installation (run by cmake --install).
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
# The unit, and when VESTRAN_UNIT_NET_BUILT is given a second one from the same source: vestran-emu@
# for serial devices, with no network at all, and vestran-emu-net@ for a DEVICE= on a device server
# (rfc2217://, tcp://, --listen), which waits for the network and may reach it. The same hardening
# otherwise. Other units' sources name neither placeholder.
function(vestran_make_unit built after network)
    set(VESTRAN_UNIT_AFTER "${after}")
    set(VESTRAN_UNIT_NETWORK "${network}")
    configure_file("${VESTRAN_UNIT_SOURCE}" "${built}" @ONLY)
    file(READ "${built}" _unit)
    string(REPLACE "\\n" "\n" _unit "${_unit}")
    file(WRITE "${built}" "${_unit}")
endfunction()
vestran_make_unit("${VESTRAN_UNIT_BUILT}" "" "PrivateNetwork=yes\\nRestrictAddressFamilies=AF_UNIX")
set(_units "${VESTRAN_UNIT_BUILT}")
if(VESTRAN_UNIT_NET_BUILT)
    vestran_make_unit("${VESTRAN_UNIT_NET_BUILT}" " network-online.target\\nWants=network-online.target"
                      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6")
    list(APPEND _units "${VESTRAN_UNIT_NET_BUILT}")
endif()
if(IS_ABSOLUTE "${VESTRAN_UNITDIR}")
    set(_unitdir "${VESTRAN_UNITDIR}")
else()
    set(_unitdir "${_prefix}/${VESTRAN_UNITDIR}")
endif()
file(INSTALL DESTINATION "${_unitdir}" TYPE FILE FILES ${_units})
