#pragma once
// Just enough of the WebDriver protocol (JSON over HTTP on 127.0.0.1) to drive the real
// window through WebKitWebDriver from a benchmark: a session, scripts, an element click.

#include <httplib.h>

#include <expected>
#include <memory>
#include <string>

#include "util/json.hpp"

namespace corvia::bench {

class WebDriver {
 public:
  // Opens a session on the driver listening at 127.0.0.1:`port`, starting `binary` with
  // `--automation`; `browser_name` is the name the application gives its session.
  static std::expected<WebDriver, std::string> open(int port, const std::string& binary, const std::string& browser_name);

  WebDriver(WebDriver&&) = default;
  WebDriver& operator=(WebDriver&&) = default;
  ~WebDriver();

  // Runs `script` in the page with `args`; its return value, or the driver's error.
  std::expected<Json, std::string> execute(const std::string& script, const Json& args = Json::array());
  // Runs `script`, which ends by calling its last argument with the result.
  std::expected<Json, std::string> execute_async(const std::string& script, const Json& args = Json::array());
  // Clicks, as a pointer does, the first element matching `css`.
  std::expected<void, std::string> click(const std::string& css);

 private:
  WebDriver(std::unique_ptr<httplib::Client> client, std::string session)
      : client_(std::move(client)), session_(std::move(session)) {}
  std::expected<Json, std::string> post(const std::string& path, const Json& body);

  std::unique_ptr<httplib::Client> client_;
  std::string session_;
};

}  // namespace corvia::bench
