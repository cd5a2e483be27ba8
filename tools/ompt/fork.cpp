// The reset after fork (see fork.h).
#include "fork.h"

#include "events.h"
#include "handover.h"
#include "output_file.h"
#include "records.h"

namespace loadsum_ompt {

void start_afresh() {
  forget_records();
  forget_thread();
  writes_given_paths = false;
  handover::reopen_in_child();
}

}  // namespace loadsum_ompt
