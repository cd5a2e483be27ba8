// The launcher built without libotf2 or nlohmann-json: --otf2 is refused
// before the run, naming the Debian packages it lacks (otf2_archive.h).
#include "otf2_archive.h"

namespace otf2_archive {

const char* const missing = LOADSUM_OMPT_OTF2_MISSING;

std::string fix(const std::string&, safe_file::target&) {
  return std::string("this loadsum-ompt was built without ") + missing;
}

std::string write(const safe_file::target&, const std::string&, const std::string&) {
  return std::string("this loadsum-ompt was built without ") + missing;
}

}  // namespace otf2_archive
