# The sanitizer the code is really built with, whichever flag variable asked
# for it (the user's or the build type's): LOADSUM_SANITIZER is "thread",
# "address", "undefined" (UndefinedBehaviorSanitizer alone) or empty, for every
# part of the build that runs or skips something because of it. A probe built
# as the project's code is sees it; a look at one flag variable would not.
include(CheckCXXSourceCompiles)
set(CMAKE_TRY_COMPILE_CONFIGURATION ${CMAKE_BUILD_TYPE})
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_REQUIRED_QUIET ON)
set(LOADSUM_SANITIZER "")
foreach(kind thread address)
  string(TOUPPER "${kind}" macro)
  unset(LOADSUM_SANITIZE_${macro} CACHE)
  check_cxx_source_compiles("#if !defined(__SANITIZE_${macro}__)
#if !defined(__has_feature)
#error not built with it
#else
#if !__has_feature(${kind}_sanitizer)
#error not built with it
#endif
#endif
#endif
int main() {}" LOADSUM_SANITIZE_${macro})
  if(LOADSUM_SANITIZE_${macro} AND LOADSUM_SANITIZER STREQUAL "")
    set(LOADSUM_SANITIZER ${kind})
  endif()
endforeach()
# UndefinedBehaviorSanitizer defines no macro: its runtime, linked in, shows it.
if(LOADSUM_SANITIZER STREQUAL "")
  unset(LOADSUM_SANITIZE_UNDEFINED CACHE)
  set(CMAKE_TRY_COMPILE_TARGET_TYPE EXECUTABLE)
  check_cxx_source_compiles("extern \"C\" void __ubsan_handle_builtin_unreachable(void*);
int main(int argc, char**) {
  if (argc < 0) __ubsan_handle_builtin_unreachable(nullptr);
}" LOADSUM_SANITIZE_UNDEFINED)
  if(LOADSUM_SANITIZE_UNDEFINED)
    set(LOADSUM_SANITIZER undefined)
  endif()
endif()
unset(CMAKE_REQUIRED_QUIET)
unset(CMAKE_TRY_COMPILE_TARGET_TYPE)
unset(CMAKE_TRY_COMPILE_CONFIGURATION)
