# CPack pre-build script of a cross build (see packaging.cmake): sets
# CPACK_DEBIAN_PACKAGE_DEPENDS from the ELF files staged for the package, which
# are in their final, stripped form by now.
#
# dpkg-shlibdeps runs as in a cross build (DEB_HOST_ARCH), with the toolchain's
# library folders first (-l). The libraries there come from the NAME-ARCH-cross
# packages, which Debian builds from the same sources and versions as the
# target's NAME. Their shlibs files already name the target's package, as
# NAME:ARCH; the one symbols file among them, libgcc-s1's, names
# NAME-ARCH-cross itself, with the same minimal versions as the target's, which
# are upstream symbol versions. In a package of architecture ARCH, NAME:ARCH
# means what NAME does, so each becomes NAME with its version constraint as it
# is. A relation that cannot be read that way stops the package rather than
# ship a Depends no target machine satisfies.
set(arch "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
if(NOT arch OR NOT CPACK_LOADSUM_TARGET_LIBRARY_DIRS)
  message(FATAL_ERROR "deb_cross_depends: no target architecture or library folders")
endif()

file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
set(elf_files)
foreach(file IN LISTS staged)
  if(NOT IS_SYMLINK "${file}")
    file(READ "${file}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      list(APPEND elf_files "${file}")
    endif()
  endif()
endforeach()
if(NOT elf_files)
  message(FATAL_ERROR "deb_cross_depends: no ELF file in ${CPACK_TEMPORARY_DIRECTORY}")
endif()

find_program(shlibdeps dpkg-shlibdeps REQUIRED)
list(TRANSFORM CPACK_LOADSUM_TARGET_LIBRARY_DIRS PREPEND -l OUTPUT_VARIABLE search)
# dpkg-shlibdeps reads debian/control in its working folder; this one is beside
# the staged tree, not in it, so nothing of it can reach the package.
set(work "${CPACK_TOPLEVEL_DIRECTORY}/cross-shlibdeps")
file(REMOVE_RECURSE "${work}")
file(WRITE "${work}/debian/control" "")
execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${arch}
                        ${shlibdeps} ${search} -O ${elf_files}
                WORKING_DIRECTORY "${work}"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
file(REMOVE_RECURSE "${work}")
if(NOT rc EQUAL 0 OR NOT out MATCHES "shlibs:Depends=([^\n]*)")
  message(FATAL_ERROR "deb_cross_depends: dpkg-shlibdeps failed (${rc}): ${err}")
endif()
string(REPLACE ", " ";" relations "${CMAKE_MATCH_1}")

set(depends)
foreach(relation IN LISTS relations)
  # One package, optionally qualified, optionally with a version constraint;
  # dpkg-shlibdeps writes no alternatives for these libraries.
  if(NOT relation MATCHES "^([a-z0-9][a-z0-9+.-]+)(:[a-z0-9-]+)?( \\([<>=]+ [^ )]+\\))?$")
    message(FATAL_ERROR "deb_cross_depends: cannot read the relation '${relation}'")
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(qualifier "${CMAKE_MATCH_2}")
  set(constraint "${CMAKE_MATCH_3}")
  if(qualifier AND NOT qualifier STREQUAL ":${arch}")
    message(FATAL_ERROR "deb_cross_depends: '${relation}' is for another architecture than ${arch}")
  endif()
  string(REGEX REPLACE "-${arch}-cross$" "" name "${name}")
  # A version of a -cross package's own ("...cross1") is not one the target's
  # package ever has.
  if(name MATCHES "-cross$" OR constraint MATCHES "cross")
    message(FATAL_ERROR "deb_cross_depends: '${relation}' names no package of ${arch}")
  endif()
  list(APPEND depends "${name}${constraint}")
endforeach()
list(JOIN depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
message(STATUS "deb_cross_depends: Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
