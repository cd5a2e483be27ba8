# Install rules and the Debian package.
#
# Everything that is installed belongs to the component "loadsum": the program,
# its manual page, the changelog and the licence. The tests, benchmarks and comparison
# programs have no install rules, and GoogleTest and Google Benchmark come from
# the system (find_package), so they install nothing either. The package is
# built from that component alone, so nothing installed without it can slip in.

include(GNUInstallDirs)

set(LOADSUM_DEB_MAINTAINER "The loadsum developers <loadsum@invalid>"
    CACHE STRING "Maintainer field of the Debian package and its changelog")

install(TARGETS loadsum RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT loadsum)
# A stripped install (cmake --install --strip, and the package) also drops the
# compiler's .comment note, as Debian's own stripping does.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/loadsum\"
                  COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT loadsum)

# The manual page and the changelog are installed compressed, as Debian wants
# them: gzip -9 at its best, and -n to keep the name and time out of the header,
# so that the same sources give the same bytes. The uncompressed page stays in
# the build folder for man -l.
find_program(GZIP_PROGRAM gzip REQUIRED)
configure_file(${PROJECT_SOURCE_DIR}/man/loadsum.1.in ${PROJECT_BINARY_DIR}/man/loadsum.1 @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/loadsum.1.gz
                   COMMAND ${GZIP_PROGRAM} -9nf -k ${PROJECT_BINARY_DIR}/man/loadsum.1
                   DEPENDS ${PROJECT_BINARY_DIR}/man/loadsum.1
                   COMMENT "Compressing the manual page" VERBATIM)
# CHANGELOG.md in the Debian changelog format that a native package's
# changelog.gz must have.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/changelog.gz
                   COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/CHANGELOG.md
                           -DOUT=${PROJECT_BINARY_DIR}/doc/changelog -DPACKAGE=loadsum
                           -DMAINTAINER=${LOADSUM_DEB_MAINTAINER}
                           -P ${CMAKE_CURRENT_LIST_DIR}/debian_changelog.cmake
                   COMMAND ${GZIP_PROGRAM} -9nf ${PROJECT_BINARY_DIR}/doc/changelog
                   DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md
                           ${CMAKE_CURRENT_LIST_DIR}/debian_changelog.cmake
                   COMMENT "Writing the changelog" VERBATIM)
add_custom_target(loadsum_docs ALL DEPENDS ${PROJECT_BINARY_DIR}/man/loadsum.1.gz
                                           ${PROJECT_BINARY_DIR}/doc/changelog.gz)
# Building the program builds what is installed with it.
add_dependencies(loadsum loadsum_docs)

install(FILES ${PROJECT_BINARY_DIR}/man/loadsum.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT loadsum)
install(FILES ${PROJECT_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT loadsum)

# share/doc/loadsum/copyright, where Debian keeps a package's licence.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME copyright
        COMPONENT loadsum)


set(CPACK_PACKAGE_NAME loadsum)
set(CPACK_PACKAGE_VENDOR "The loadsum developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_GENERATOR DEB)

# One package, made of the loadsum component and nothing else.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL loadsum)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_PACKAGE_NAME loadsum)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # loadsum_<version>_<architecture>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LOADSUM_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "loadsum fills two single-precision tables of 20000 entries, splits the outer
indices into static blocks over an OpenMP team, and has every thread run a load
sweep of logf and square roots before each accumulation. The work is fixed
(400000000 calls of logf), later blocks carry more additions than earlier ones,
and the one line it prints, 200002912, is the same for every team size. Use it
to exercise OpenMP runtimes, profilers and tools.")
# Depends comes from the libraries the binary links, through dpkg-shlibdeps.
if(CMAKE_CROSSCOMPILING AND LOADSUM_DEB_ARCH)
  # A cross build packages for the target's architecture. Its libraries are
  # those of the ARCH-cross packages in /usr/TRIPLET/lib, where dpkg-shlibdeps
  # does not look on its own and which it would credit to those packages; the
  # script runs it on the staged program and names the target's own packages.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${LOADSUM_DEB_ARCH})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  # The tree's lib, and lib64 where it has one (mips64el's holds the loader).
  set(CPACK_LOADSUM_TARGET_LIBRARY_DIRS)
  foreach(root IN LISTS CMAKE_FIND_ROOT_PATH)
    foreach(dir ${root}/lib ${root}/lib64)
      if(IS_DIRECTORY ${dir})
        list(APPEND CPACK_LOADSUM_TARGET_LIBRARY_DIRS ${dir})
      endif()
    endforeach()
  endforeach()
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_cross_depends.cmake)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# The packaged binary is stripped; no debug symbols are shipped. The build
# folder's binary and cmake --install (without --strip) keep the symbol table,
# for profilers that show the kernel's functions by name. Both strip and the
# .comment removal above use the toolchain's tools (CMAKE_STRIP, CMAKE_OBJCOPY),
# TRIPLET-strip and TRIPLET-objcopy in a cross build.
set(CPACK_STRIP_FILES ON)

include(CPack)
