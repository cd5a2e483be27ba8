# arm64: see cross.cmake.
set(loadsum_triplet aarch64-linux-gnu)
set(loadsum_processor aarch64)
set(loadsum_deb_arch arm64)
set(loadsum_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
