// The tool in a child forked from a process it runs in.
#pragma once

namespace loadsum_ompt {

// A forked child: the runtime carries on in it without starting the tool
// again, so the tool starts afresh here, with new storage, empty counters and
// only the forking thread, whose thread id and CPU clock are new too. Its
// timestamps keep the parent's origin, so that the two timelines line up.
void start_afresh();

}  // namespace loadsum_ompt
