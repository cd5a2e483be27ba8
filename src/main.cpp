#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sum_region.h"

float a[nmax];
float c[nmax];

namespace {

// Writes the result line and makes sure it reached standard output: a run
// whose only result is lost must not end with status 0. Nine significant
// digits name every single-precision value exactly enough to read it back, and
// print the integers this program produces digit for digit.
bool report(float value) {
  errno = 0;
  std::printf(" %.9g\n", static_cast<double>(value));
  if (std::fflush(stdout) == 0 && !std::ferror(stdout) && std::fclose(stdout) == 0) {
    return true;
  }
  std::fprintf(stderr, "loadsum: cannot write the result to standard output: %s\n",
               errno != 0 ? std::strerror(errno) : "write error");
  return false;
}

}  // namespace

// Fills the tables, lets the thread team work through them, reports c(nmax).
// Returns the process exit status.
int main_program() {
  for (std::int32_t i = 1; i <= nmax; ++i) {
    a[i - 1] = static_cast<float>(i);
    c[i - 1] = 1.0f;
  }
  // A team of the runtime's default size; this thread takes part as thread 0,
  // and the end of the region joins the team before c is read.
#pragma omp parallel
  sum_region(nullptr);
  return report(c[nmax - 1]) ? 0 : 1;
}

int main(int /*argc*/, char** /*argv*/) { return main_program(); }
