# Install rules. The component loadsum holds the program and its manual page;
# the component ompt (tools/ompt/CMakeLists.txt) the OMPT tool, its launcher,
# the libgomp-named link to the LLVM runtime and the launcher's manual page.
# The tests, benchmarks and comparison programs install nothing. The Debian
# packages are built from debian/, which installs the changelog and the
# copyright file itself.

install(TARGETS loadsum RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT loadsum)
# A stripped install (cmake --install --strip) also drops the compiler's
# .comment note, as Debian's own stripping does.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/loadsum\"
                  COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT loadsum)

# Manual pages are installed compressed: gzip -9 at its best, and -n to keep
# the name and time out of the header, so that the same sources give the same
# bytes. The uncompressed page stays in the build folder for man -l.
find_program(GZIP_PROGRAM gzip REQUIRED)
function(loadsum_man_page name component)
  configure_file(${PROJECT_SOURCE_DIR}/man/${name}.1.in ${PROJECT_BINARY_DIR}/man/${name}.1 @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${name}.1.gz
                     COMMAND ${GZIP_PROGRAM} -9nf -k ${PROJECT_BINARY_DIR}/man/${name}.1
                     DEPENDS ${PROJECT_BINARY_DIR}/man/${name}.1
                     COMMENT "Compressing the manual page ${name}(1)" VERBATIM)
  add_custom_target(${name}_man ALL DEPENDS ${PROJECT_BINARY_DIR}/man/${name}.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/${name}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT ${component})
endfunction()
loadsum_man_page(loadsum loadsum)
# Building the program builds what is installed with it.
add_dependencies(loadsum loadsum_man)
