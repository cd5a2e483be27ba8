# mips64el: see cross.cmake.
set(loadsum_triplet mips64el-linux-gnuabi64)
set(loadsum_processor mips64)
set(loadsum_deb_arch mips64el)
set(loadsum_qemu qemu-mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
