// Runtime identification (see runtime.h).
#include "runtime.h"

#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace loadsum_ompt {

char runtime_version[256];
char runtime_file[PATH_MAX];
char runtime_build[64];
char runtime_release[16];

namespace {

// Where key first is in the n bytes from start, or nullptr. These are the raw
// bytes of a loaded object's segment, not C++ objects: in an object built
// with AddressSanitizer they include the poisoned gaps it puts between
// globals, which this reads as bytes like any other.
__attribute__((no_sanitize("address"))) const char* find_bytes(const char* start, std::size_t n,
                                                               const char* key, std::size_t k) {
  for (std::size_t i = 0; i + k <= n; ++i) {
    std::size_t j = 0;
    while (j < k && start[i + j] == key[j]) ++j;
    if (j == k) return start + i;
  }
  return nullptr;
}

// The length of the string at s, at most n.
__attribute__((no_sanitize("address"))) std::size_t length_at_most(const char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n && s[i] != '\0') ++i;
  return i;
}

// dl_iterate_phdr's callback: in the object whose segments hold the address
// data, the LLVM runtime's record of its build compiler, a string of the form
// "@(#) LLVM OMP build compiler: Clang 16.0" in its read-only data.
int find_build_compiler(dl_phdr_info* info, std::size_t, void* data) {
  const auto entry = reinterpret_cast<ElfW(Addr)>(data);
  bool holds = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const ElfW(Addr) start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && entry >= start && entry - start < ph.p_memsz) holds = true;
  }
  if (!holds) return 0;
  static const char key[] = "@(#) LLVM OMP build compiler: ";
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_R) == 0) continue;
    const char* start = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
    const char* end = start + ph.p_filesz;
    const char* at = find_bytes(start, ph.p_filesz, key, sizeof key - 1);
    if (at == nullptr) continue;
    at += sizeof key - 1;
    const std::size_t n =
        length_at_most(at, std::min<std::size_t>(end - at, sizeof runtime_build - 1));
    for (std::size_t i = 0; i < n; ++i) runtime_build[i] = at[i];
    runtime_build[n] = '\0';
    break;
  }
  return 1;
}

}  // namespace

void note_runtime_version(const char* version) {
  std::snprintf(runtime_version, sizeof runtime_version, "%s", version ? version : "");
}

void name_runtime(const void* entry) {
  Dl_info info{};
  if (dladdr(entry, &info) == 0 || info.dli_fname == nullptr) return;
  if (realpath(info.dli_fname, runtime_file) == nullptr) {
    std::snprintf(runtime_file, sizeof runtime_file, "%s", info.dli_fname);
  }
  dl_iterate_phdr(find_build_compiler, const_cast<void*>(entry));
  unsigned major = 0;
  if (std::sscanf(runtime_build, "Clang %u.", &major) == 1) {
    std::snprintf(runtime_release, sizeof runtime_release, "%u", major);
  }
}

}  // namespace loadsum_ompt
