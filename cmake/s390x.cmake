# s390x: see cross.cmake.
set(loadsum_triplet s390x-linux-gnu)
set(loadsum_processor s390x)
set(loadsum_deb_arch s390x)
set(loadsum_qemu qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
