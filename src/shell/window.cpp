#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/running_imports.hpp"
#include "app/runtime.hpp"
#include "shell/assets.hpp"
#include "shell/bridge_message.hpp"
#include "shell/bridge_script.hpp"
#include "shell/closing.hpp"
#include "shell/dialog.hpp"
#include "shell/gobject_ptr.hpp"
#include "shell/policy.hpp"
#include "shell/preview_route.hpp"
#include "shell/script_text.hpp"
#include "shell/web_data.hpp"
#include "util/files.hpp"

namespace corvia::shell {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 820;
constexpr int kMinWidth = 960;
constexpr int kMinHeight = 680;
// Name the automation session reports; WebDriver's browserName capability must equal it.
constexpr const char* kAutomationName = "corvia-wiki-ai";
// Messages dropped from a foreign sender keep their reply handle, so that the sender gets
// no answer at all (WebKit answers `undefined` for a handle that is released). Past this
// many, older ones are released.
constexpr std::size_t kHeldRepliesLimit = 256;

// Runs `work` on the GTK main thread. WebKit and GTK are touched only there; this is the
// one way replies and events get back from the command pool.
void post_to_main(std::function<void()> work) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// One pending reply: WebKit's reply handle and the script context its value is made in.
// Created and destroyed on the main thread only.
struct ReplyHandle {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ReplyHandle(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~ReplyHandle() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;

  void send(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

struct Shell;

// Pushes the two events to the page. Called from any thread: the payload is written here,
// the script runs on the main thread.
class WindowEvents final : public app::EventSink {
 public:
  explicit WindowEvents(Shell& shell) : shell_(shell) {}
  void emit(std::string_view event, const Json& payload) noexcept override;

 private:
  Shell& shell_;
};

// The save dialog for the commands that ask for one ("save_chat_transcript"): shown on the main
// thread, answered to the pool thread that waits for it.
class WindowDialogs final : public app::FileDialogs {
 public:
  explicit WindowDialogs(Shell& shell) : shell_(shell) {}
  std::expected<std::optional<std::string>, std::string> choose_save_path(const app::SaveDialogRequest& request) override;

 private:
  Shell& shell_;
};

struct Shell {
  WindowOptions options;
  std::string key = new_launch_key();
  GtkApplication* application = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitUserContentManager> content;
  WindowEvents events{*this};
  WindowDialogs dialogs{*this};
  std::optional<app::Runtime> runtime;
  std::optional<app::AppState> state;  // for the preview's images, served beside the commands
  std::optional<app::CommandRouter> router;
  std::vector<WebKitScriptMessageReply*> held_replies;
  bool activated = false;
  bool startup_failed = false;
  // The window was closed during an import: hidden, and the loop ends once the import stops.
  bool closing = false;
  bool first_reply_sent = false;
};

void WindowEvents::emit(std::string_view event, const Json& payload) noexcept {
  try {
    std::string script = event_script(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    Shell* shell = &shell_;
    post_to_main([shell, script = std::move(script)] {
      if (!shell->view) return;
      webkit_web_view_evaluate_javascript(shell->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  } catch (...) {
    // A failed emission never fails the command.
  }
}

std::expected<std::optional<std::string>, std::string> WindowDialogs::choose_save_path(
    const app::SaveDialogRequest& request) {
  // The dialog is the main thread's; a call from there would wait for itself.
  if (g_main_context_is_owner(g_main_context_default())) {
    return std::unexpected(std::string("finestra di dialogo chiesta dal thread della finestra"));
  }
  using Answer = std::expected<std::optional<std::string>, std::string>;
  auto answer = std::make_shared<std::promise<Answer>>();
  auto future = answer->get_future();
  Shell* shell = &shell_;
  post_to_main([shell, request, answer] {
    save_dialog(shell->window ? GTK_WINDOW(shell->window) : nullptr, request, shell->options.automation,
                [answer](Answer chosen) { answer->set_value(std::move(chosen)); });
  });
  return future.get();
}

// For the window benchmark: the moment the page got its first reply, written once (as
// CLOCK_MONOTONIC nanoseconds) to the file CORVIA_BENCH_FIRST_REPLY names.
void note_first_reply(Shell& shell) {
  if (shell.first_reply_sent) return;
  shell.first_reply_sent = true;
  const char* file = std::getenv("CORVIA_BENCH_FIRST_REPLY");
  if (!file || !*file) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::ofstream(file, std::ios::trunc) << (static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) << "\n";
}

// A reply usable from any thread: the first call wins, the handle travels to the main
// thread with the text and is freed there.
app::Reply make_reply(Shell& shell, WebKitScriptMessageReply* reply, JSCValue* message) {
  auto slot = std::make_shared<std::atomic<ReplyHandle*>>(new ReplyHandle(reply, jsc_value_get_context(message)));
  Shell* owner = &shell;
  return [slot, owner](app::CommandResult result) {
    ReplyHandle* handle = slot->exchange(nullptr);
    if (handle == nullptr) return;
    std::string text = reply_text(result);
    post_to_main([handle, owner, text = std::move(text)] {
      handle->send(text);
      delete handle;
      note_first_reply(*owner);
    });
  };
}

void hold_unanswered(Shell& shell, WebKitScriptMessageReply* reply) {
  if (shell.held_replies.size() >= kHeldRepliesLimit) {
    webkit_script_message_reply_unref(shell.held_replies.front());
    shell.held_replies.erase(shell.held_replies.begin());
  }
  shell.held_replies.push_back(webkit_script_message_reply_ref(reply));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  // Only our own page talks to the core: the view must show the application's scheme and
  // the message must carry this launch's key, which only our top frame was given.
  const char* uri = shell.view ? webkit_web_view_get_uri(shell.view) : nullptr;
  if (!uri || !is_app_uri(uri) || !jsc_value_is_string(message) || !shell.router) {
    hold_unanswered(shell, reply);
    return TRUE;
  }
  GCharPtr text(jsc_value_to_string(message));
  BridgeMessage read = read_message(text ? std::string_view(text.get()) : std::string_view(), shell.key);
  if (std::holds_alternative<Dropped>(read)) {
    hold_unanswered(shell, reply);
    return TRUE;
  }
  app::Reply answer = make_reply(shell, reply, message);
  if (auto* call = std::get_if<CommandCall>(&read)) {
    if (!shell.router->dispatch(call->name, call->args, answer)) {
      answer(std::unexpected(app::unknown_command_message(call->name)));
    }
    return TRUE;
  }
  auto options = read_dialog_options(std::get<DialogCall>(read).options);
  if (!options) {
    answer(std::unexpected(options.error()));
    return TRUE;
  }
  open_dialog(GTK_WINDOW(shell.window), *options, shell.options.automation,
              [answer, options = *options](std::expected<std::vector<std::string>, std::string> chosen) {
                if (!chosen) {
                  answer(std::unexpected(chosen.error()));
                  return;
                }
                answer(app::JsonText::from(dialog_answer(options, *chosen)));
              });
  return TRUE;
}

void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& served) {
  GBytes* bytes = g_bytes_new(served.body.data(), served.body.size());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(served.body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(served.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), served.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : served.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri && is_preview_uri(uri) && shell.runtime && shell.state) {
    // A page is drawn on the command pool (tens of milliseconds, more for a large page) and
    // the request finished back on the main thread; the request is kept alive until then.
    g_object_ref(request);
    shell.runtime->spawn([request, uri = std::string(uri), registry = shell.state->registry_path] {
      auto served = std::make_shared<SchemeResponse>(serve_preview(registry, uri));
      post_to_main([request, served] {
        finish_scheme_request(request, *served);
        g_object_unref(request);
      });
    });
    return;
  }
  SchemeResponse served;
  if (uri && is_app_uri(uri)) {
    served = serve_asset(app_uri_path(uri));
  } else {
    served = serve_asset("/\x01");  // a host other than "app": not found, with the policy
  }
  finish_scheme_request(request, served);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (target && (is_app_uri(target) || std::string_view(target) == "about:blank")) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // A response WebKit cannot show would become a download: refused.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kAutomationName);
  webkit_application_info_set_version(info, app::kVersionMajor, app::kVersionMinor, app::kVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer shell) -> WebKitWebView* {
                     return static_cast<Shell*>(shell)->view;
                   }),
                   data);
}

// The window's close button (or the page, or WebDriver, closing it). With no import running
// the window goes at once, and with it the loop. During an import the window is hidden at
// once, the imports are asked to stop at their next file, and the loop goes on (the import
// needs no loop, but the GTK thread must never be held for seconds) until none runs, then
// ends; at the latest after close_wait_limit.
gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.closing) return TRUE;
  GtkApplication* application = shell.application;
  const bool waiting = stop_imports_then(app::running_imports(), close_wait_limit, post_to_main, [application](bool idle) {
    if (!idle) std::cerr << "chiusura: l'importazione non si è fermata entro il limite, il programma termina comunque" << std::endl;
    g_application_quit(G_APPLICATION(application));
  });
  if (!waiting) return FALSE;
  shell.closing = true;
  gtk_widget_hide(widget);
  return TRUE;
}

// The page asks to close its window: WebDriver's "close window" comes this way, and so would
// the page's own window.close(). Treated as the close button: the import rule above applies.
void on_view_close(WebKitWebView*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  // An open or save dialog still shown is answered as cancelled first: its modal grab would
  // swallow the window's close.
  dismiss_dialogs();
  if (shell.window) gtk_window_close(GTK_WINDOW(shell.window));
}

// The start-up hook: data folder, registry, AppState; then the command table is served.
bool start_up_hook(Shell& shell) {
  auto folder = app::application_data_folder();
  if (!folder) {
    std::cerr << "Failed to setup app: " << folder.error() << std::endl;
    return false;
  }
  auto state = app::start_up(*folder);
  if (!state) {
    std::cerr << "Failed to setup app: " << state.error() << std::endl;
    return false;
  }
  shell.runtime.emplace();
  shell.state = *state;
  shell.router.emplace(std::move(*state), shell.events, *shell.runtime, &shell.dialogs);
  return true;
}

// The page keeps a copy of the conversation in its local storage, which WebKit writes under
// the folders it is given (shell/web_data.hpp): <application data folder>/webview and
// <cache home>/it.corvia.wikiai. An earlier version's folders, which WebKit named after the
// program, are moved there first, once. WebKit makes its folders 0755 and the storage inside
// 0644, so both are made 0700 before WebKit starts writing, or closed when an earlier start
// left them open; WebKit's own subfolders cannot be entered through them. None when the
// application data folder cannot be named: the start-up hook then fails and says why.
std::optional<WebDataFolders> prepare_web_data() {
  auto application_folder = app::application_data_folder();
  if (!application_folder) return std::nullopt;
  const WebDataFolders wanted = web_data_folders(*application_folder, g_get_user_cache_dir());
  const WebDataFolders earlier = earlier_web_data_folders(g_get_user_data_dir(), g_get_user_cache_dir());
  const WebDataFolders chosen{adopt_earlier_folder(earlier.data, wanted.data),
                              adopt_earlier_folder(earlier.cache, wanted.cache)};
  for (const auto& folder : {chosen.data, chosen.cache}) {
    if (files::create_private_folders(folder)) (void)files::restrict_own_folder(folder);
  }
  return chosen;
}

void on_activate(GtkApplication* application, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.activated) {
    if (shell.window) gtk_window_present(GTK_WINDOW(shell.window));
    return;
  }
  shell.activated = true;

  if (const auto folders = prepare_web_data()) {
    GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", folders->data.c_str(), "base-cache-directory", folders->cache.c_str(), nullptr));
    shell.context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  } else {
    shell.context.reset(webkit_web_context_new());
  }
  WebKitWebContext* context = shell.context.get();
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), on_scheme_request, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
  if (shell.options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }

  shell.content.reset(webkit_user_content_manager_new());
  WebKitUserContentManager* content = shell.content.get();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "corvia", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::corvia", G_CALLBACK(on_script_message), &shell);
  const std::string script = bridge_script(shell.key);
  const std::string pattern = std::string(kAppOrigin) + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "is-controlled-by-automation",
                                            static_cast<gboolean>(shell.options.automation), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Compositing only when the content asks for it: the interface is document-like, and
  // setting up GL for every page (software GL under Xvfb or without a driver) cost about
  // 0.35 s of each start, measured by bench/window. (NEVER saved a little more, but then
  // WebDriver screenshots never complete.)
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
  // Under test the page's console helps to read a failure.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, shell.options.automation);
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(shell.view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(shell.view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(shell.view, "close", G_CALLBACK(on_view_close), &shell);

  shell.window = gtk_application_window_new(application);
  GtkWindow* window = GTK_WINDOW(shell.window);
  gtk_window_set_title(window, std::string(app::kProductName).c_str());
  gtk_window_set_default_size(window, kWidth, kHeight);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_widget_set_size_request(GTK_WIDGET(shell.view), kMinWidth, kMinHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
  g_signal_connect(shell.window, "delete-event", G_CALLBACK(on_delete_event), &shell);
  webkit_web_view_load_uri(shell.view, std::string(kStartUri).c_str());
  gtk_widget_show_all(shell.window);
  gtk_widget_grab_focus(GTK_WIDGET(shell.view));

  // The hook runs before the loop delivers any message of the page, so no call can find
  // the core without its state.
  if (!start_up_hook(shell)) {
    shell.startup_failed = true;
    g_application_quit(G_APPLICATION(application));
  }
}

}  // namespace

int run_window(const WindowOptions& options) {
  int argc = 1;
  char name[] = "corvia-wiki-ai";
  char* args[] = {name, nullptr};
  char** argv = args;
  g_set_prgname("corvia-wiki-ai");
  // The page is painted by Skia on the processor instead of through GL. Without a GPU driver
  // (a virtual machine, Xvfb) GL is Mesa's software rasteriser, which loads LLVM into the web
  // process and keeps large surfaces. Measured by bench-window's import journey (711 files,
  // Xvfb, two processors): the web process's peak went from 378 to 297 MiB and the frame gaps
  // over 100 ms during the import from 41 to 1, switching wikis took 43 ms instead of 20.
  // The interface is a document, cheap to paint either way. Set before any thread starts (the
  // environment is not safe to change later) and only when the person has not chosen: a value
  // already in the environment is kept.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  GError* raw = nullptr;
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &raw)) {
    GErrorPtr error(raw);
    std::cerr << "errore durante l'avvio di Corvia Wiki AI: "
              << (error ? error->message : "il sistema grafico non si avvia (nessun display?)") << std::endl;
    return 1;
  }
  g_set_application_name(std::string(app::kProductName).c_str());
  gtk_window_set_default_icon_name(std::string(app::kBundleIdentifier).c_str());

  // Shell lives until the process ends: tasks still running on the pools may hold it.
  auto* shell = new Shell{};
  shell->options = options;
  // Not unique: a second start opens its own window instead of needing a session bus to
  // find the first one (there is none under a bare X server).
  shell->application =
      gtk_application_new(std::string(app::kBundleIdentifier).c_str(), G_APPLICATION_NON_UNIQUE);
  g_signal_connect(shell->application, "activate", G_CALLBACK(on_activate), shell);
  int status = g_application_run(G_APPLICATION(shell->application), argc, argv);
  if (shell->startup_failed) status = 1;
  // A conversation write the page asked for just before the window closed (a cleared chat,
  // a sync) still reaches the wiki; past the limit (twice SQLite's busy time-out) it is given up.
  if (shell->runtime) (void)shell->runtime->wait_for_lanes(std::chrono::seconds(10));
  // Beyond that there is no shutdown work (no connection or file stays open between commands;
  // an import running when the window closed was stopped first, see on_delete_event), and an
  // import that did not stop in time must not keep the process alive: the process ends with
  // the loop, as the pools' threads would otherwise be joined.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace corvia::shell
