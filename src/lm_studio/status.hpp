#pragma once
// Whether LM Studio is installed and whether its local server answers at an endpoint.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lm_studio/lm_error.hpp"
#include "util/json.hpp"

namespace corvia::lm_studio {

struct LmStatus {
  bool cli_found = false;
  bool app_found = false;
  bool server_reachable = false;
  std::string endpoint;  // the probed base URL without trailing "/"
  std::string message;
};

// {"cliFound", "appFound", "serverReachable", "endpoint", "message"}, in this order.
[[nodiscard]] Json to_json(const LmStatus& status);

// Where the installation signs are looked for. The environment variables are raw bytes
// as the process received them; nullopt means unset.
struct InstallSearch {
  std::optional<std::string> home;
  std::optional<std::string> path;
  std::filesystem::path system_applications = "/Applications";

  // HOME and PATH of this process, and the system's own Applications folder.
  [[nodiscard]] static InstallSearch from_environment();
};

// `lms` at HOME/.lmstudio/bin/lms, else the first PATH entry holding a regular file "lms"
// (symbolic links followed; an empty entry means the current folder).
[[nodiscard]] bool find_cli(const InstallSearch& where);
// "LM Studio.app" as a directory in the system Applications folder, else in HOME/Applications.
[[nodiscard]] bool find_app(const InstallSearch& where);

inline constexpr std::chrono::seconds status_timeout{4};

// Probes GET api/v1/models at the endpoint after looking on disk. Only a refused endpoint
// (InvalidEndpoint) or a client that cannot be built (Unreachable) is an error; a server
// that does not answer, or answers with any status, is described by the record.
[[nodiscard]] std::expected<LmStatus, LmError> status(std::string_view endpoint,
                                                      std::optional<std::string_view> token);
[[nodiscard]] std::expected<LmStatus, LmError> status(std::string_view endpoint,
                                                      std::optional<std::string_view> token,
                                                      const InstallSearch& where,
                                                      std::chrono::nanoseconds timeout = status_timeout);

}  // namespace corvia::lm_studio
