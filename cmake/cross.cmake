# Cross build for one Debian architecture with Debian's cross compilers
# (g++-TRIPLET) and its libraries as the libc6-dev-ARCH-cross packages lay them
# out under /usr/TRIPLET. Included by the per-architecture toolchain files
# beside this one, which set:
#   loadsum_triplet   the GNU triplet, the compilers' prefix and the tree's name
#   loadsum_processor CMAKE_SYSTEM_PROCESSOR
#   loadsum_deb_arch  the Debian architecture the package is built for
#   loadsum_qemu      the qemu-user program that runs the target's code
#   loadsum_loader    (optional) the tree's dynamic loader, when the host's
#                     processor runs the target's code itself
# The target's programs run under qemu-user, or on the host through the tree's
# loader where the host's kernel runs them, with the target's own loader and
# libraries from the same tree. Its loader would also read the host's
# /etc/ld.so.cache, which may name the host's own 32-bit libraries (Debian's
# libc6-i386 in /lib32): a program that mixed them with the tree's loader
# never finishes (seen at a team of 2), so the tree's library folder comes first.
#   cmake --preset arm64|armel|armhf|i386|mips64el|ppc64el|riscv64|s390x
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${loadsum_processor})

set(CMAKE_C_COMPILER ${loadsum_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${loadsum_triplet}-g++)

set(loadsum_sysroot /usr/${loadsum_triplet})
set(CMAKE_FIND_ROOT_PATH ${loadsum_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(LOADSUM_DEB_ARCH ${loadsum_deb_arch} CACHE INTERNAL "Debian architecture of the cross build")
# A library to preload must reach the target's program alone: under qemu
# through QEMU_SET_ENV, since the host's loader would read LD_PRELOAD for qemu
# itself; through the tree's loader, as the variable.
set(native FALSE)
if(loadsum_loader)
  execute_process(COMMAND ${loadsum_sysroot}/lib/${loadsum_loader} --version
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(native TRUE)
  endif()
endif()
# The emulator is a cache entry, so that scripts given only the build folder
# (.ci/check-deb) run the target's programs the way the tests do.
if(native)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${loadsum_sysroot}/lib/${loadsum_loader} --library-path
                                    ${loadsum_sysroot}/lib CACHE INTERNAL "How the target's programs run")
  set(LOADSUM_GUEST_PRELOAD "LD_PRELOAD=" CACHE INTERNAL "How a test preloads into the target")
  set(LOADSUM_EMULATED OFF CACHE INTERNAL "The target's programs run under qemu")
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${loadsum_qemu} -L ${loadsum_sysroot} -E
                                    LD_LIBRARY_PATH=${loadsum_sysroot}/lib CACHE INTERNAL
                                    "How the target's programs run")
  set(LOADSUM_GUEST_PRELOAD "QEMU_SET_ENV=LD_PRELOAD=" CACHE INTERNAL
      "How a test preloads into the target")
  set(LOADSUM_EMULATED ON CACHE INTERNAL "The target's programs run under qemu")
endif()
