// The runtime's tool interface shared with the next tool of
// OMP_TOOL_LIBRARIES (see multiplex.cpp).
#pragma once

#include <omp-tools.h>

namespace loadsum_ompt::multiplex {

// The name of the variable that lists the tools after this one, set from
// OMP_TOOL_LIBRARIES when there are any: LLVM's multiplexer reads it.
const char* next_tools_variable();
// Whether a next tool started; then every callback passes through the
// multiplexer to both tools.
bool has_next_tool();
// The runtime's own lookup, for what this tool registers directly when no
// other tool runs beside it and for naming the runtime.
ompt_function_lookup_t runtime_lookup();
// Once the next tool has started: the variable is unset again.
void forget_next_tools();

}  // namespace loadsum_ompt::multiplex
