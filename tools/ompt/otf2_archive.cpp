#include "otf2_archive.h"

#include <fcntl.h>
#include <otf2/otf2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

namespace otf2_archive {

const char* const missing = "";

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The kinds of span the trace has; each construct's code address has a region
// of each kind, numbered kinds * its place among the addresses + the kind.
enum span_kind : OTF2_RegionRef { parallel_region, busy_region, wait_region, kinds };

// A span of the trace, in the report's nanoseconds.
struct span {
  std::uint64_t from, to;
};

// What one thread did in one region: the region's own span when it is the
// primary thread, and its busy and waiting spans.
struct part {
  bool primary = false, has_busy = false, has_wait = false;
  span region{}, busy{}, wait{};
  std::uint32_t team = 0;
};

struct thread {
  std::string name;
  std::uint64_t sort = 0;
  std::map<unsigned, part> regions;  // by the region's number
};

// A trace's microseconds back in nanoseconds: ts has three decimals, and
// ts + dur is, as a double, exactly the ts of the span that follows.
std::uint64_t ns(double us) { return static_cast<std::uint64_t>(std::llround(us * 1000.0)); }

struct run {
  long pid = 0;
  std::string program;
  std::map<std::int64_t, thread> threads;               // by thread id
  std::map<unsigned, std::vector<std::int64_t>> teams;  // region number: thread ids by index
  std::map<unsigned, std::string> codeptr;              // region number: its code address
};

run read_trace(const std::string& text) {
  run r;
  const json trace = json::parse(text);
  std::map<unsigned, std::map<unsigned, std::int64_t>> members;
  for (const json& e : trace.at("traceEvents")) {
    const std::string ph = e.at("ph");
    const std::string name = e.at("name");
    const std::int64_t tid = e.at("tid");
    r.pid = e.at("pid");
    if (ph == "M") {
      const json& args = e.at("args");
      if (name == "process_name") r.program = args.at("name");
      if (name == "thread_name") r.threads[tid].name = args.at("name");
      if (name == "thread_sort_index") r.threads[tid].sort = args.at("sort_index");
      continue;
    }
    if (ph != "X") continue;
    const double ts = e.at("ts"), dur = e.at("dur");
    const span s{ns(ts), ns(ts + dur)};
    const json& args = e.at("args");
    const unsigned k = args.at("region");
    part& p = r.threads[tid].regions[k];
    if (e.at("cat") == "region") {
      p.primary = true;
      p.region = s;
      p.team = args.at("team");
      r.codeptr[k] = args.at("codeptr");
    } else if (name == "busy") {
      p.has_busy = true;
      p.busy = s;
      members[k][args.at("index").get<unsigned>()] = tid;
    } else if (name == "wait") {
      p.has_wait = true;
      p.wait = s;
    }
  }
  for (const auto& [k, by_index] : members) {
    for (const auto& [index, tid] : by_index) r.teams[k].push_back(tid);
  }
  return r;
}

std::string otf2_error(const char* what, OTF2_ErrorCode e) {
  return std::string(what) + ": " + OTF2_Error_GetDescription(e);
}

OTF2_FlushType flush(void*, OTF2_FileType, OTF2_LocationRef, void*, bool) { return OTF2_FLUSH; }

// The library's own messages on standard error would come from the launcher
// unasked; its errors are said once, by the caller. Some, such as a failed
// write when a buffer is flushed, reach no return value: the first is kept.
OTF2_ErrorCode first_error = OTF2_SUCCESS;
OTF2_ErrorCode quiet(void*, const char*, uint64_t, const char*, OTF2_ErrorCode e, const char*,
                     va_list) {
  if (first_error == OTF2_SUCCESS) first_error = e;
  return e;
}

// Strings of the definitions, each written once.
struct strings {
  OTF2_GlobalDefWriter* w;
  std::map<std::string, OTF2_StringRef> refs;
  OTF2_ErrorCode error = OTF2_SUCCESS;
  OTF2_StringRef operator()(const std::string& s) {
    const auto [at, added] = refs.emplace(s, static_cast<OTF2_StringRef>(refs.size()));
    if (added && error == OTF2_SUCCESS)
      error = OTF2_GlobalDefWriter_WriteString(w, at->second, s.c_str());
    return at->second;
  }
};

// One thread's events, in time order; nested as the trace's spans are.
struct events {
  OTF2_EvtWriter* w;
  std::uint64_t last = 0, count = 0;
  OTF2_ErrorCode error = OTF2_SUCCESS;
  bool out_of_order = false;
  bool at(std::uint64_t t) {
    out_of_order = out_of_order || t < last;
    last = t;
    ++count;
    return error == OTF2_SUCCESS && !out_of_order;
  }
  void enter(std::uint64_t t, OTF2_RegionRef region) {
    if (at(t)) error = OTF2_EvtWriter_Enter(w, nullptr, t, region);
  }
  void leave(std::uint64_t t, OTF2_RegionRef region) {
    if (at(t)) error = OTF2_EvtWriter_Leave(w, nullptr, t, region);
  }
};

std::string write_archive(const std::string& folder, const run& r, const json& report) {
  OTF2_Error_RegisterCallback(&quiet, nullptr);
  first_error = OTF2_SUCCESS;
  // The smallest chunks: each writer's buffer is one, made and cleared for
  // every thread, and a local definitions' chunk of the default 4 MiB took
  // 3 ms to write for nothing.
  OTF2_Archive* archive =
      OTF2_Archive_Open(folder.c_str(), name, OTF2_FILEMODE_WRITE, OTF2_CHUNK_SIZE_MIN,
                        OTF2_CHUNK_SIZE_MIN, OTF2_SUBSTRATE_POSIX, OTF2_COMPRESSION_NONE);
  if (archive == nullptr) return "the OTF2 library cannot open the archive";
  const OTF2_FlushCallbacks callbacks{&flush, nullptr};
  std::string why;
  OTF2_ErrorCode e = OTF2_Archive_SetFlushCallbacks(archive, &callbacks, nullptr);
  if (e == OTF2_SUCCESS) e = OTF2_Archive_SetSerialCollectiveCallbacks(archive);
  if (e == OTF2_SUCCESS) e = OTF2_Archive_SetCreator(archive, "loadsum-ompt");
  const std::string description = "loadsum_ompt on " + report.value("runtime", "") + " (" +
                                  report.value("runtime_file", "") + ")";
  if (e == OTF2_SUCCESS) e = OTF2_Archive_SetDescription(archive, description.c_str());
  if (e == OTF2_SUCCESS) e = OTF2_Archive_OpenEvtFiles(archive);
  if (e != OTF2_SUCCESS) why = otf2_error("cannot open the archive's files", e);

  // Thread teams, one per distinct list of threads by team index.
  std::map<std::vector<std::int64_t>, OTF2_CommRef> team_refs;
  std::map<unsigned, OTF2_CommRef> team_of;
  for (const auto& [k, tids] : r.teams) {
    team_of[k] = team_refs.emplace(tids, static_cast<OTF2_CommRef>(team_refs.size())).first->second;
  }

  // The constructs' code addresses in the order of their first region, and the
  // first of each region's definitions.
  std::map<std::string, OTF2_RegionRef> address_refs;
  std::vector<std::string> addresses;
  std::map<unsigned, OTF2_RegionRef> first_ref;
  for (const auto& [k, address] : r.codeptr) {
    const auto [at, added] = address_refs.emplace(address, addresses.size());
    if (added) addresses.push_back(address);
    first_ref[k] = kinds * at->second;
  }

  // Locations in the trace's order of threads: by sort index, then id.
  std::vector<std::int64_t> order;
  for (const auto& [tid, t] : r.threads) order.push_back(tid);
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    return r.threads.at(a).sort < r.threads.at(b).sort;
  });
  std::map<std::int64_t, std::uint64_t> counts;
  std::uint64_t length = 0;
  for (const std::int64_t tid : order) {
    if (!why.empty()) break;
    const auto location = static_cast<OTF2_LocationRef>(tid);
    events ev{OTF2_Archive_GetEvtWriter(archive, location), 0, 0};
    if (ev.w == nullptr) {
      why = "the OTF2 library cannot make a thread's event writer";
      break;
    }
    // By region number, which for one thread is the order in time.
    for (const auto& [k, p] : r.threads.at(tid).regions) {
      const OTF2_CommRef team = team_of.count(k) ? team_of.at(k) : OTF2_UNDEFINED_COMM;
      if (!first_ref.count(k)) {
        why = "region " + std::to_string(k) + " of the trace has no span of its own";
        break;
      }
      const OTF2_RegionRef first = first_ref.at(k);
      if (p.primary) {
        if (ev.at(p.region.from)) {
          ev.error =
              OTF2_EvtWriter_ThreadFork(ev.w, nullptr, p.region.from, OTF2_PARADIGM_OPENMP, p.team);
        }
        ev.enter(p.region.from, first + parallel_region);
      }
      if (p.has_busy && team != OTF2_UNDEFINED_COMM && ev.at(p.busy.from)) {
        ev.error = OTF2_EvtWriter_ThreadTeamBegin(ev.w, nullptr, p.busy.from, team);
      }
      if (p.has_busy) {
        ev.enter(p.busy.from, first + busy_region);
        ev.leave(p.busy.to, first + busy_region);
      }
      if (p.has_wait) {
        ev.enter(p.wait.from, first + wait_region);
        ev.leave(p.wait.to, first + wait_region);
      }
      const std::uint64_t team_end = p.has_wait ? p.wait.to : p.busy.to;
      if (p.has_busy && team != OTF2_UNDEFINED_COMM && ev.at(team_end)) {
        ev.error = OTF2_EvtWriter_ThreadTeamEnd(ev.w, nullptr, team_end, team);
      }
      if (p.primary) {
        ev.leave(p.region.to, first + parallel_region);
        if (ev.at(p.region.to)) {
          ev.error = OTF2_EvtWriter_ThreadJoin(ev.w, nullptr, p.region.to, OTF2_PARADIGM_OPENMP);
        }
      }
    }
    if (ev.out_of_order) why = "the trace's spans of thread " + std::to_string(tid) + " overlap";
    if (why.empty() && ev.error != OTF2_SUCCESS)
      why = otf2_error("cannot write the events", ev.error);
    counts[tid] = ev.count;
    length = std::max(length, ev.last);
    e = OTF2_Archive_CloseEvtWriter(archive, ev.w);
    if (why.empty() && e != OTF2_SUCCESS) why = otf2_error("cannot write the events", e);
  }
  if (why.empty() && (e = OTF2_Archive_CloseEvtFiles(archive)) != OTF2_SUCCESS) {
    why = otf2_error("cannot close the event files", e);
  }
  // Every location has its (empty) local definitions, as readers expect.
  if (why.empty() && (e = OTF2_Archive_OpenDefFiles(archive)) != OTF2_SUCCESS) {
    why = otf2_error("cannot open the definition files", e);
  }
  for (const std::int64_t tid : order) {
    if (!why.empty()) break;
    OTF2_DefWriter* d = OTF2_Archive_GetDefWriter(archive, static_cast<OTF2_LocationRef>(tid));
    if (d == nullptr || (e = OTF2_Archive_CloseDefWriter(archive, d)) != OTF2_SUCCESS) {
      why = "cannot write a thread's definitions";
    }
  }
  if (why.empty() && (e = OTF2_Archive_CloseDefFiles(archive)) != OTF2_SUCCESS) {
    why = otf2_error("cannot close the definition files", e);
  }

  OTF2_GlobalDefWriter* g = why.empty() ? OTF2_Archive_GetGlobalDefWriter(archive) : nullptr;
  if (why.empty() && g == nullptr) why = "the OTF2 library cannot make the definitions' writer";
  if (why.empty()) {
    strings str{g, {}};
    // The report's clock: nanoseconds since the tool started.
    e = OTF2_GlobalDefWriter_WriteClockProperties(g, 1000000000, 0, length,
                                                  OTF2_UNDEFINED_TIMESTAMP);
    const auto step = [&](OTF2_ErrorCode x) {
      if (e == OTF2_SUCCESS) e = x;
    };
    step(OTF2_GlobalDefWriter_WriteParadigm(g, OTF2_PARADIGM_OPENMP, str("OpenMP"),
                                            OTF2_PARADIGM_CLASS_THREAD_FORK_JOIN));
    const struct {
      const char* name;
      std::string description;
      OTF2_RegionRole role;
    } regions[kinds] = {
        {"parallel", "an outermost parallel region, on its primary thread",
         OTF2_REGION_ROLE_PARALLEL},
        {"busy", "a thread's implicit task, from its begin to its arrival at the barrier",
         OTF2_REGION_ROLE_TASK},
        {"wait",
         "waiting in the barrier that closes the region (barrier_implicit_parallel), explicit "
         "tasks run there included",
         OTF2_REGION_ROLE_IMPLICIT_BARRIER},
    };
    // Each kind of span of each construct, named by its kind and code address,
    // in the order of their numbers, as readers expect.
    OTF2_RegionRef ref = 0;
    for (const std::string& address : addresses) {
      for (const auto& x : regions) {
        const std::string label = std::string(x.name) + " " + address;
        step(OTF2_GlobalDefWriter_WriteRegion(g, ref++, str(label), str(label), str(x.description),
                                              x.role, OTF2_PARADIGM_OPENMP, OTF2_REGION_FLAG_NONE,
                                              OTF2_UNDEFINED_STRING, 0, 0));
      }
    }
    char host[256] = "localhost";
    gethostname(host, sizeof host - 1);
    step(OTF2_GlobalDefWriter_WriteSystemTreeNode(g, 0, str(host), str("node"),
                                                  OTF2_UNDEFINED_SYSTEM_TREE_NODE));
    step(OTF2_GlobalDefWriter_WriteLocationGroup(
        g, 0, str(r.program + " (process " + std::to_string(r.pid) + ")"),
        OTF2_LOCATION_GROUP_TYPE_PROCESS, 0, OTF2_UNDEFINED_LOCATION_GROUP));
    std::vector<std::uint64_t> locations;
    std::map<std::int64_t, std::uint64_t> rank;
    for (const std::int64_t tid : order) {
      rank[tid] = locations.size();
      locations.push_back(static_cast<std::uint64_t>(tid));
      const std::string& n = r.threads.at(tid).name;
      step(OTF2_GlobalDefWriter_WriteLocation(g, static_cast<OTF2_LocationRef>(tid),
                                              str(n.empty() ? "tid " + std::to_string(tid) : n),
                                              OTF2_LOCATION_TYPE_CPU_THREAD, counts[tid], 0));
    }
    // Teams: a group of every location, and per team its members' places in it.
    step(OTF2_GlobalDefWriter_WriteGroup(
        g, 0, str("OpenMP threads"), OTF2_GROUP_TYPE_COMM_LOCATIONS, OTF2_PARADIGM_OPENMP,
        OTF2_GROUP_FLAG_NONE, static_cast<std::uint32_t>(locations.size()), locations.data()));
    for (const auto& [tids, ref] : team_refs) {
      std::vector<std::uint64_t> members;
      for (const std::int64_t tid : tids) members.push_back(rank[tid]);
      const std::string label = "team " + std::to_string(ref + 1);
      step(OTF2_GlobalDefWriter_WriteGroup(
          g, ref + 1, str(label), OTF2_GROUP_TYPE_COMM_GROUP, OTF2_PARADIGM_OPENMP,
          OTF2_GROUP_FLAG_NONE, static_cast<std::uint32_t>(members.size()), members.data()));
      step(OTF2_GlobalDefWriter_WriteComm(g, ref, str(label), ref + 1, OTF2_UNDEFINED_COMM,
                                          OTF2_COMM_FLAG_NONE));
    }
    if (e == OTF2_SUCCESS) e = str.error;
    if (e != OTF2_SUCCESS) why = otf2_error("cannot write the definitions", e);
  }
  e = OTF2_Archive_Close(archive);
  if (why.empty() && e != OTF2_SUCCESS) why = otf2_error("cannot close the archive", e);
  if (why.empty() && first_error != OTF2_SUCCESS) why = OTF2_Error_GetDescription(first_error);
  return why;
}

// Every file and folder of the tree on disk before it is put in place.
int sync_tree(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> all{root};
  for (fs::recursive_directory_iterator i(root, ec), end; !ec && i != end; i.increment(ec)) {
    all.push_back(i->path());
  }
  if (ec) return ec.value();
  std::reverse(all.begin(), all.end());
  for (const fs::path& p : all) {
    const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int e = fsync(fd) == 0 ? 0 : errno;
    close(fd);
    if (e != 0) return e;
  }
  return 0;
}

}  // namespace

std::string fix(const std::string& path, safe_file::target& t) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    const char* what = S_ISDIR(st.st_mode)   ? "a folder that exists"
                       : S_ISLNK(st.st_mode) ? "a symbolic link"
                                             : "a file that exists";
    return std::string(what) + "; the archive goes to a new name";
  }
  if (errno != ENOENT) return std::strerror(errno);
  return safe_file::fix(path, t);
}

std::string write(const safe_file::target& t, const std::string& report, const std::string& trace) {
  run r;
  json parsed;
  try {
    parsed = json::parse(report);
    r = read_trace(trace);
  } catch (const std::exception& x) {
    return std::string("the report or trace cannot be read: ") + x.what();
  }
  const int folder =
      t.folder_fd >= 0 ? t.folder_fd : open(t.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return std::strerror(errno);
  // A new folder with the umask's mode, beside the target.
  std::string temporary;
  int e = safe_file::make_twin(
      t.name,
      [&](const std::string& n) { return mkdirat(folder, n.c_str(), 0777) == 0 ? 0 : errno; },
      temporary);
  const bool made_it = e == 0;
  std::string why = e != 0 ? std::strerror(e) : "";
  const fs::path made = "/proc/self/fd/" + std::to_string(folder) + "/" + temporary;
  if (why.empty()) why = write_archive(made.string(), r, parsed);
  if (why.empty() && (e = sync_tree(made)) != 0) why = std::strerror(e);
  if (why.empty() &&
      renameat2(folder, temporary.c_str(), folder, t.name.c_str(), RENAME_NOREPLACE) != 0) {
    why = errno == EEXIST ? "another file took its name during the run" : std::strerror(errno);
  }
  if (!why.empty() && made_it) {
    std::error_code ignored;
    fs::remove_all(made, ignored);
  }
  if (folder != t.folder_fd) close(folder);
  return why;
}

}  // namespace otf2_archive
