# armhf: see cross.cmake.
set(loadsum_triplet arm-linux-gnueabihf)
set(loadsum_processor arm)
set(loadsum_deb_arch armhf)
set(loadsum_qemu qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
