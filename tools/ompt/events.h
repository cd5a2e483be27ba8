// The tool's event callbacks: each counts into its thread's slot and times the
// outermost regions' threads into their records (records.h).
#pragma once

#include <omp-tools.h>

namespace loadsum_ompt {

// Asks the runtime for every event the tool follows; says on standard error
// which it will not always report.
void register_callbacks(ompt_set_callback_t set_callback);

// Forgets what the calling thread knew of itself (its slot, its place in a
// region, its id and CPU clock): in a forked child it is another thread.
void forget_thread();

}  // namespace loadsum_ompt
