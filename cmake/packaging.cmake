# Install rules and the Debian package.
#
# Everything that is installed belongs to the component "loadsum": the program,
# its manual page and the licence. The tests, benchmarks and comparison
# programs have no install rules, and GoogleTest and Google Benchmark come from
# the system (find_package), so they install nothing either. The package is
# built from that component alone, so nothing installed without it can slip in.

include(GNUInstallDirs)

install(TARGETS loadsum RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT loadsum)

configure_file(${PROJECT_SOURCE_DIR}/man/loadsum.1.in ${PROJECT_BINARY_DIR}/man/loadsum.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/man/loadsum.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT loadsum)

# share/doc/loadsum/copyright, where Debian keeps a package's licence.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME copyright
        COMPONENT loadsum)

set(LOADSUM_DEB_MAINTAINER "The loadsum developers <loadsum@invalid>"
    CACHE STRING "Maintainer field of the Debian package")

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
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The binary keeps its symbol table (CPACK_STRIP_FILES stays off): profilers
# show the kernel's functions by name, which is what the program is run for.

include(CPack)
