# armel: see cross.cmake.
set(loadsum_triplet arm-linux-gnueabi)
set(loadsum_processor arm)
set(loadsum_deb_arch armel)
set(loadsum_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
