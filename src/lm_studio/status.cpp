/*
 * Reports whether LM Studio looks installed and whether its local server answers at an endpoint.
 * status checks the endpoint first. It then checks the disk with find_cli and find_app, using an
 * InstallSearch of HOME, PATH and the Applications folder. Finally it sends one authorized GET of
 * api/v1/models without reading the body. The reply, or the lack of one, picks a single Italian
 * message from a fixed cascade, and to_json hands the record to the interface.
 */
#include "lm_studio/status.hpp"

#include <cstdlib>
#include <system_error>

#include "lm_studio/client.hpp"
#include "lm_studio/endpoint.hpp"

namespace corvia::lm_studio {
namespace {

namespace fs = std::filesystem;

// Unreadable paths count as absent, hence the error_code overloads.
bool names_regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool names_directory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

Json to_json(const LmStatus& status) {
  Json json = Json::object();
  json["cliFound"] = status.cli_found;
  json["appFound"] = status.app_found;
  json["serverReachable"] = status.server_reachable;
  json["endpoint"] = status.endpoint;
  json["message"] = status.message;
  return json;
}

InstallSearch InstallSearch::from_environment() {
  return InstallSearch{environment_variable("HOME"), environment_variable("PATH"), "/Applications"};
}

// With PATH "/usr/bin::/opt/bin" this probes "/usr/bin/lms", then "lms", then "/opt/bin/lms". The
// loop ends after the entry that has no ':' after it.
bool find_cli(const InstallSearch& where) {
  if (where.home && names_regular_file(fs::path(*where.home) / ".lmstudio/bin/lms")) return true;
  if (!where.path) return false;
  const std::string_view path = *where.path;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = path.find(':', start);
    const std::string_view entry = path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (names_regular_file(fs::path(entry) / "lms")) return true;
    if (colon == std::string_view::npos) return false;
    start = colon + 1;
  }
}

bool find_app(const InstallSearch& where) {
  if (names_directory(where.system_applications / "LM Studio.app")) return true;
  return where.home && names_directory(fs::path(*where.home) / "Applications/LM Studio.app");
}

std::expected<LmStatus, LmError> status(std::string_view endpoint, std::optional<std::string_view> token) {
  return status(endpoint, token, InstallSearch::from_environment(), status_timeout);
}

std::expected<LmStatus, LmError> status(std::string_view endpoint, std::optional<std::string_view> token,
                                        const InstallSearch& where, std::chrono::nanoseconds timeout) {
  // The endpoint is checked before anything touches the disk or the network.
  auto base = safe_base_url(endpoint);
  if (!base) return std::unexpected(base.error());

  LmStatus result;
  // The disk is checked before the network probe. When no reply arrives, these results decide
  // which install message is shown.
  result.cli_found = find_cli(where);
  result.app_found = find_app(where);
  result.endpoint = base->display();

  auto http = client(timeout);
  // A client that cannot be built returns an error, and the disk results gathered above are
  // dropped.
  if (!http) return std::unexpected(http.error());
  const auto response = http->send(authorized(Request::get(*base, "api/v1/models"), token), BodyWanted::None);

  // Only a 2xx reply sets server_reachable. A 401 or any other status means something answered,
  // but it leaves server_reachable false. A failed send falls through to the install messages,
  // where the app is checked before the CLI.
  if (response && response->status >= 200 && response->status <= 299) {
    result.server_reachable = true;
    result.message = "API REST v1 disponibile";
  } else if (response && response->status == 401) {
    result.message = "Server attivo, token API richiesto o non valido";
  } else if (response) {
    result.message = "Server locale ha risposto con stato " + status_text(response->status);
  } else if (result.app_found) {
    result.message = "LM Studio installato; avvia il server locale";
  } else if (result.cli_found) {
    result.message = "Comando lms presente, ma installazione LM Studio non trovata";
  } else {
    result.message = "Installa LM Studio e abilita il server locale";
  }
  return result;
}

}  // namespace corvia::lm_studio
