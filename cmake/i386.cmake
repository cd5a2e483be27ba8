# i386: see cross.cmake.
set(loadsum_triplet i686-linux-gnu)
set(loadsum_processor i686)
set(loadsum_deb_arch i386)
set(loadsum_qemu qemu-i386)
set(loadsum_loader ld-linux.so.2)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
