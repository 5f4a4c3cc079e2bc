#pragma once
// The window's live watch of one wiki's sources: GIO file monitors on every folder the wiki's
// sync walks, a burst of changes gathered into one sync, and the sync's report handed on when
// it changed something.
//
// The monitors live on a GMainContext of the watch's own thread (never the GTK main loop, so
// this needs GIO only). A change starts a wait for quiet: the sync runs once nothing has changed
// for `quiet`, and at the latest `longest` after the first change of the burst, so that a
// long copy is picked up while it goes on. The sync runs on a thread of its own (the monitors
// keep listening meanwhile); what changes during it starts the wait again once it ends. Folders
// created inside a watched folder are watched from the next sync on (each sync first looks for
// them, so nothing made after that escapes). A folder that is not there is watched all the same
// (GIO looks for it again every few seconds): a drive plugged back in starts a sync.
//
// Watching a wiki starts with a sync of it (what changed while nobody watched). A sync that
// changed nothing is not reported: only one that imported, removed or moved a document, or
// that found a failure or an unreachable source not there at the last report (while a drive
// stays unplugged, each sync finds it again: it is told once).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "database/data_error.hpp"
#include "sync/sync.hpp"
#include "util/json.hpp"

namespace corvia::sync {

struct WatchOptions {
  std::chrono::milliseconds quiet{1000};
  std::chrono::milliseconds longest{5000};
};

class Watch {
 public:
  // Runs one sync of the wiki; `stop` is requested when the watch moves on (another wiki, none,
  // or the watch going away). The window's registers it with the running imports.
  using RunSync = std::function<DataResult<SyncReport>(std::int64_t wiki_id, std::stop_token stop)>;
  // Hears a report worth telling: the wiki and sync's JSON. Called on the watch's thread.
  using Report = std::function<void(std::int64_t wiki_id, const Json& report)>;

  // Starts the watch's thread, watching nothing. `run` may be empty: sync_wiki then, plainly.
  Watch(std::filesystem::path registry_path, Report report, RunSync run = {}, WatchOptions options = {});
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  // Stops watching: the monitors go, a running sync is asked to stop and waited for.
  ~Watch();

  // Watches this wiki's sources from now on (after a first sync), or nothing. Returns at once;
  // the monitors are set up on the watch's thread. Watching the wiki already watched does
  // nothing.
  void watch(std::optional<std::int64_t> wiki_id);

  // The wiki's sources changed (an import was given a new folder): when it is the wiki watched,
  // its folders are looked up again and watched, without a sync. Returns at once.
  void refresh(std::int64_t wiki_id);

  // Syncs the watch has finished since it began (tests wait on it).
  [[nodiscard]] std::uint64_t syncs_done() const;
  // Waits until `count` syncs are done or `limit` has passed; true when they are.
  bool wait_for_syncs(std::uint64_t count, std::chrono::milliseconds limit) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvia::sync
