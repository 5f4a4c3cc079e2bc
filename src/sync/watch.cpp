#include "sync/watch.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/registry.hpp"
#include "documents/discovery.hpp"
#include "util/files.hpp"
#include "import/extraction.hpp"
#include "util/text.hpp"

namespace corvia::sync {

namespace fs = std::filesystem;

namespace {

// True when `path` is `root` or lies inside it.
bool is_within(std::string_view path, std::string_view root) {
  if (root.empty() || !path.starts_with(root)) return false;
  if (path.size() == root.size()) return true;
  return root.ends_with('/') || path[root.size()] == '/';
}

}  // namespace

class Watch::Impl {
 public:
  Impl(fs::path registry, Report report, RunSync run, WatchOptions options)
      : registry_(std::move(registry)), report_(std::move(report)), run_(std::move(run)), options_(options) {
    if (!run_) {
      run_ = [registry = registry_](std::int64_t id, std::stop_token stop) {
        importer::ImportOptions import;
        import.stop = std::move(stop);
        return sync_wiki(registry, id, import);
      };
    }
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { run_loop(); });
  }

  ~Impl() {
    post([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Runs `task` on the watch's thread. Safe from any thread while the object lives; a task
  // posted after the loop ended is dropped (and destroyed with the context).
  void post(std::function<void()> task) {
    auto* held = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  // ---- On the watch's thread ----

  void set_wiki(std::optional<std::int64_t> wiki_id) {
    if (wiki_id == wiki_) return;
    ++generation_;
    sync_stop_.request_stop();
    clear_monitors();
    cancel_timer();
    first_change_.reset();
    changed_during_sync_ = false;
    told_.clear();
    roots_.clear();
    wiki_ = wiki_id;
    if (!wiki_) return;
    if (auto folder = database::wiki_root(registry_, *wiki_)) {
      std::error_code ec;
      const auto canonical = fs::weakly_canonical(*folder, ec);
      wiki_folder_ = text::path_text(ec ? *folder : canonical);
    }
    // What changed while nobody watched: the first sync sets the monitors up too.
    start_sync();
  }

  void refresh_roots() {
    if (!wiki_) return;
    if (auto watched = watched_paths(registry_, *wiki_)) roots_ = std::move(*watched);
  }

  void refresh(std::int64_t wiki_id) {
    if (wiki_ != wiki_id) return;
    refresh_roots();
    reconcile_monitors();
  }

  void note_change() {
    const auto now = std::chrono::steady_clock::now();
    if (!first_change_) first_change_ = now;
    if (sync_running_) {
      changed_during_sync_ = true;
      return;
    }
    arm(std::min(now + options_.quiet, *first_change_ + options_.longest));
  }

  void arm(std::chrono::steady_clock::time_point when) {
    cancel_timer();
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
    timer_ = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(0, wait.count())));
    g_source_set_callback(
        timer_,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          g_source_unref(self->timer_);
          self->timer_ = nullptr;
          self->first_change_.reset();
          self->start_sync();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timer_, context_);
  }

  void cancel_timer() {
    if (timer_ == nullptr) return;
    g_source_destroy(timer_);
    g_source_unref(timer_);
    timer_ = nullptr;
  }

  void start_sync() {
    if (!wiki_) return;
    if (sync_running_) {
      changed_during_sync_ = true;
      return;
    }
    // Sources added since the last look (an import in another process), and folders made
    // since, are watched before the walk, so that whatever lands in them after it starts
    // another sync.
    refresh_roots();
    reconcile_monitors();
    sync_running_ = true;
    sync_stop_ = std::stop_source();
    const std::uint64_t generation = generation_;
    const std::int64_t id = *wiki_;
    if (sync_thread_.joinable()) sync_thread_.join();
    sync_thread_ = std::thread([this, generation, id, stop = sync_stop_.get_token()] {
      importer::name_thread("sincronia");
      std::optional<DataResult<SyncReport>> result;
      try {
        result.emplace(run_(id, stop));
      } catch (...) {
        // Nothing to report; the watch goes on.
      }
      post([this, generation, id, result = std::move(result)] { sync_finished(generation, id, result); });
    });
  }

  void sync_finished(std::uint64_t generation, std::int64_t id, const std::optional<DataResult<SyncReport>>& result) {
    if (sync_thread_.joinable()) sync_thread_.join();
    sync_running_ = false;
    if (generation == generation_ && result && *result && worth_telling(**result)) {
      try {
        report_(id, to_json(**result));
      } catch (...) {
      }
    }
    {
      std::lock_guard lock(mutex_);
      ++syncs_done_;
    }
    done_.notify_all();
    if (changed_during_sync_) {
      changed_during_sync_ = false;
      if (!first_change_) first_change_ = std::chrono::steady_clock::now();
      note_change();
    }
  }

  // Something happened, or a failure or an unreachable source that was not there when the last
  // report was told (the same ones, repeated by every sync while they last, are told once; one
  // that went away is no news).
  bool worth_telling(const SyncReport& report) {
    bool news = report.import.interrupted.has_value();
    std::set<std::string> standing;
    for (const auto& item : report.import.items) {
      if (item.status == "failed" || item.status == "unreachable") {
        standing.insert(item.status + '\n' + item.name + '\n' + item.message);
      } else {
        news = true;
      }
    }
    const bool fresh = std::ranges::any_of(standing, [&](const std::string& s) { return !told_.contains(s); });
    told_ = std::move(standing);
    return news || fresh;
  }

  // The folders to watch now: each remembered folder with every folder inside it (no link
  // followed, the wiki's own folder left out), the folders of lone files by themselves.
  std::set<std::string> wanted_folders() const {
    std::set<std::string> out;
    for (const WatchedPath& root : roots_) {
      const std::string top = text::path_text(root.path);
      if (is_within(top, wiki_folder_)) continue;
      out.insert(top);
      if (!root.whole) continue;
      std::error_code ec;
      fs::recursive_directory_iterator it(root.path, fs::directory_options::skip_permission_denied, ec);
      for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code status_error;
        if (!it->is_directory(status_error) || it->is_symlink(status_error)) continue;
        const std::string path = text::path_text(it->path());
        if (is_within(path, wiki_folder_)) {
          it.disable_recursion_pending();
          continue;
        }
        out.insert(path);
      }
    }
    return out;
  }

  void reconcile_monitors() {
    const std::set<std::string> wanted = wanted_folders();
    for (auto it = monitors_.begin(); it != monitors_.end();) {
      if (wanted.contains(it->first)) {
        ++it;
        continue;
      }
      drop_monitor(it->second);
      it = monitors_.erase(it);
    }
    for (const std::string& folder : wanted) {
      if (monitors_.contains(folder)) continue;
      GFile* file = g_file_new_for_path(folder.c_str());
      GError* error = nullptr;
      GFileMonitor* monitor = g_file_monitor_directory(file, G_FILE_MONITOR_NONE, nullptr, &error);
      g_object_unref(file);
      if (monitor == nullptr) {
        if (error != nullptr) g_error_free(error);
        continue;
      }
      g_signal_connect(monitor, "changed", G_CALLBACK(&Impl::on_changed), this);
      monitors_.emplace(folder, monitor);
    }
  }

  static void on_changed(GFileMonitor*, GFile* file, GFile*, GFileMonitorEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A change of mode or owner changes neither size nor time: nothing for the sync.
    if (event == G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED || event == G_FILE_MONITOR_EVENT_PRE_UNMOUNT) return;
    if (file != nullptr) {
      char* raw = g_file_get_path(file);
      const std::string path = raw != nullptr ? raw : "";
      g_free(raw);
      if (!path.empty() && !self->concerns_sync(path)) return;
    }
    self->note_change();
  }

  // Whether a change at `path` may matter to the sync: not the wiki writing its own notes and
  // index, and not a file of a kind the walk never takes (a database's log beside it, an
  // editor's backup, a photo: the application's own data folder may well be inside a watched
  // one). A name without an extension may be a folder; a folder with a dot in its name is
  // taken while it is there.
  bool concerns_sync(const std::string& path) const {
    if (is_within(path, wiki_folder_)) return false;
    const auto extension = documents::file_extension(path);
    if (!extension || documents::is_supported_kind(documents::ascii_lower(*extension))) return true;
    return files::is_directory(path);
  }

  void drop_monitor(GFileMonitor* monitor) {
    g_signal_handlers_disconnect_matched(monitor, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    g_file_monitor_cancel(monitor);
    g_object_unref(monitor);
  }

  void clear_monitors() {
    for (auto& [folder, monitor] : monitors_) drop_monitor(monitor);
    monitors_.clear();
  }

  void run_loop() {
    importer::name_thread("sorveglianza");
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    // The loop has ended: nothing of the watch outlives it.
    ++generation_;
    sync_stop_.request_stop();
    if (sync_thread_.joinable()) sync_thread_.join();
    cancel_timer();
    clear_monitors();
    g_main_context_pop_thread_default(context_);
  }

  // ---- Shared ----

  const fs::path registry_;
  const Report report_;
  RunSync run_;
  const WatchOptions options_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable done_;
  std::uint64_t syncs_done_ = 0;

  // ---- The watch's thread only ----

  std::optional<std::int64_t> wiki_;
  std::uint64_t generation_ = 0;
  std::string wiki_folder_;
  std::vector<WatchedPath> roots_;
  std::map<std::string, GFileMonitor*> monitors_;
  GSource* timer_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> first_change_;
  bool sync_running_ = false;
  bool changed_during_sync_ = false;
  std::stop_source sync_stop_;
  std::thread sync_thread_;
  std::set<std::string> told_;
};

Watch::Watch(fs::path registry_path, Report report, RunSync run, WatchOptions options)
    : impl_(std::make_unique<Impl>(std::move(registry_path), std::move(report), std::move(run), options)) {}

Watch::~Watch() = default;

void Watch::watch(std::optional<std::int64_t> wiki_id) {
  Impl* impl = impl_.get();
  impl->post([impl, wiki_id] { impl->set_wiki(wiki_id); });
}

void Watch::refresh(std::int64_t wiki_id) {
  Impl* impl = impl_.get();
  impl->post([impl, wiki_id] { impl->refresh(wiki_id); });
}

std::uint64_t Watch::syncs_done() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->syncs_done_;
}

bool Watch::wait_for_syncs(std::uint64_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex_);
  return impl_->done_.wait_for(lock, limit, [&] { return impl_->syncs_done_ >= count; });
}

}  // namespace corvia::sync
