# What an installed tree holds (cmake --install; the Debian package installs with prefix /usr):
# the service program in sbin, the other programs in bin, libdapi.so in a library folder of its
# own, the man pages, and with ORVA_INSTALL_SYSTEMD_UNIT the service's systemd unit.
#
# The programs find each other as installed: orva-store beside orva-admin (store init registers
# its path), libdapi.so beside kestrin or at ORVA_LIBRARY_DIR.

install(TARGETS orva RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS orva-admin orva-store kestrin orva-phone RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS dapi LIBRARY DESTINATION ${ORVA_LIBRARY_DIR} NAMELINK_SKIP)

# The man pages: help2man makes each from its program's --help and --version, with a few sections
# of docs/man/PROGRAM.h2m, so that they say what the program says. The programs run with a
# machine folder that does not exist: asking for help must create nothing.
find_program(ORVA_HELP2MAN help2man REQUIRED)
set(ORVA_MAN_DIR ${PROJECT_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${ORVA_MAN_DIR})
add_custom_target(orva_man_pages ALL)
add_dependencies(orva_programs orva_man_pages)
# orva_add_man_page(TARGET SECTION [VERSION_STRING TEXT]): VERSION_STRING for a program whose
# --version line is not the project's (orva-store tells the store's version).
function(orva_add_man_page target section)
  cmake_parse_arguments(PARSE_ARGV 2 M "" "VERSION_STRING" "")
  set(version_option)
  if(M_VERSION_STRING)
    set(version_option --version-string=${M_VERSION_STRING})
  endif()
  set(page ${ORVA_MAN_DIR}/${target}.${section})
  set(include ${PROJECT_SOURCE_DIR}/docs/man/${target}.h2m)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E env ORVA_MACHINE=${ORVA_MAN_DIR}/no-machine-folder
            ${ORVA_HELP2MAN} --no-info --no-discard-stderr --section=${section}
            --include=${include} ${version_option} --output=${page} $<TARGET_FILE:${target}>
    DEPENDS ${target} ${include}
    COMMENT "Making the man page ${target}(${section})"
    VERBATIM)
  add_custom_target(orva_man_${target} DEPENDS ${page})
  add_dependencies(orva_man_pages orva_man_${target})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
orva_add_man_page(orva 8)
orva_add_man_page(orva-admin 8)
orva_add_man_page(orva-store 8 VERSION_STRING 5.5)
orva_add_man_page(kestrin 8)
orva_add_man_page(orva-phone 1)

# The service's unit as the package installs it: the text that /INSTALL writes (orva-unit), for
# the installed program, the default machine folder, the log folder and the service's own user,
# able to listen on the Port setting's default, 80.
set(ORVA_MACHINE_FOLDER "/var/lib/orva" CACHE STRING "The installed service's machine folder")
set(ORVA_LOG_FOLDER "/var/log/orva" CACHE STRING "The installed service's request log and trace")
set(ORVA_SERVICE_USER "orva" CACHE STRING "The account the installed service runs as")
option(ORVA_INSTALL_SYSTEMD_UNIT "Install the service's systemd unit" OFF)
set(ORVA_SYSTEMD_UNIT_INSTALL_DIR "/lib/systemd/system" CACHE PATH
    "Where the systemd unit is installed (absolute)")
set(ORVA_SYSTEMD_UNIT ${PROJECT_BINARY_DIR}/systemd/orvandel.service)
add_custom_command(
  OUTPUT ${ORVA_SYSTEMD_UNIT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/systemd
  COMMAND orva-unit --exec ${CMAKE_INSTALL_FULL_SBINDIR}/orva --machine ${ORVA_MACHINE_FOLDER}
          --user ${ORVA_SERVICE_USER} --writable ${ORVA_LOG_FOLDER} --privileged-port
          --documentation "man:orva(8)" -o ${ORVA_SYSTEMD_UNIT}
  DEPENDS orva-unit
  COMMENT "Writing the service's systemd unit"
  VERBATIM)
add_custom_target(orva_systemd_unit ALL DEPENDS ${ORVA_SYSTEMD_UNIT})
add_dependencies(orva_programs orva_systemd_unit)
if(ORVA_INSTALL_SYSTEMD_UNIT)
  install(FILES ${ORVA_SYSTEMD_UNIT} DESTINATION ${ORVA_SYSTEMD_UNIT_INSTALL_DIR})
endif()
