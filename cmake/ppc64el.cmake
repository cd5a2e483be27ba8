# ppc64el: see cross.cmake.
set(loadsum_triplet powerpc64le-linux-gnu)
set(loadsum_processor ppc64le)
set(loadsum_deb_arch ppc64el)
set(loadsum_qemu qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
