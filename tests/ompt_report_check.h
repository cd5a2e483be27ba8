// Reading and checking the OMPT tool's reports and traces for the tests of
// tools/ompt: by a strict JSON reader, so that a file any other reader would
// reject fails here too, against what the tool's own numbers must satisfy.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ompt_run.h"

namespace ompt_test {

using json = nlohmann::json;

// Every counter of the report, as "name" or "group.name".
const std::vector<std::string>& counters();

std::optional<double> counter_value(const json& report, std::string path);

// Expected counts: a key names one counter, or several joined by '|' whose sum
// is meant (where the runtime's entry points name one event differently).
// Every counter not named is expected to be zero.
using expected_counts = std::map<std::string, double>;

void check_counts(const json& report, const expected_counts& expected);

double number(const json& o, const char* key);
std::string text(const json& o, const char* key);
const json& member(const json& o, const char* key);

// The team sizes of the regions, and one timing entry per team index.
void check_teams_and_threads(const json& report, int team, int regions);

// Parses text as RFC 8259 JSON, which has no NaN, infinity, leading plus or
// hexadecimal number, and reads \u escapes as the characters they name.
json read_report(const std::string& text_of_report);

// The report file of a run; throws when none was written.
json read_report(const tool_result& r);

// Every region of a run whose `regions` regions each had a team of `team`:
// the threads' times in order and inside their region, each time the
// difference of its timestamps, the figures those of the threads, and the
// whole-run times by team index the sums over the regions. A thread's start
// (region begin to its own), busy and waiting time leave out only its tail
// from its release to the region's end, which the ordering checks keep
// non-negative; how long that tail is depends on the scheduler (microseconds
// on an idle machine, milliseconds under load), so it is not timed here.
void check_regions(const json& report, std::size_t regions, unsigned team);

// A thread's records cover disjoint intervals of its life, and no two threads
// share a switch, so the switches of all records together are at most those of
// the whole process. Counts taken from the thread's start rather than from its
// begin in each region would add up to far more over many regions.
void check_switches(const json& report, const run_result& run);

// The trace against the report: the process named, each thread named by its
// team index and thread id, one span per region, one busy and one waiting
// span per thread of a region, each with the report's timestamps, and the
// busy span's start and length summing, as doubles, to the wait's start, or
// where no length does, to the double just below it.
void check_trace(const json& report, const std::string& trace_text);

// What the runtime reports for one run of loadsum on a team of T: one parallel
// region of T implicit tasks, each closed by the region's barrier, inside the
// initial task; T - 1 worker threads started; nothing else. A team of one is a
// serialized region, for which the runtime reports no barrier.
expected_counts loadsum_events(int T);

}  // namespace ompt_test
