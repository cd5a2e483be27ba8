# riscv64: see cross.cmake.
set(loadsum_triplet riscv64-linux-gnu)
set(loadsum_processor riscv64)
set(loadsum_deb_arch riscv64)
set(loadsum_qemu qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
