/*
 * Speaks the WebDriver protocol as JSON over HTTP on 127.0.0.1. `open` posts a new-session
 * request, keeps the returned session id and sets the script timeout. `execute`, `execute_async`
 * and `click` build paths under that session and all go through `post`, which returns the reply's
 * "value" or an error string. The destructor deletes the session, but only when the client is
 * present and the session id is non-empty.
 */
#include "webdriver.hpp"

namespace corvia::bench {
namespace {

// The W3C WebDriver key under which a found element's reference comes back.
constexpr const char* element_key = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

std::expected<WebDriver, std::string> WebDriver::open(int port, const std::string& binary,
                                                      const std::string& browser_name) {
  auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
  // 120 s of reading covers the 120000 ms script timeout set in `open`, so a long async script
  // fails at the driver, not here.
  client->set_read_timeout(120, 0);
  client->set_connection_timeout(5, 0);
  Json capabilities = {{"browserName", browser_name},
                       {"webkitgtk:browserOptions", {{"binary", binary}, {"args", Json::array({"--automation"})}}}};
  Json body = {{"capabilities", {{"alwaysMatch", capabilities}}}};
  // Starts with an empty session so `post` works before one exists, and an early failure sends no
  // delete.
  WebDriver driver(std::move(client), "");
  auto made = driver.post("/session", body);
  if (!made) return std::unexpected(made.error());
  if (!made->contains("sessionId")) return std::unexpected("no session in " + made->dump());
  driver.session_ = (*made)["sessionId"].get<std::string>();
  if (auto timeouts = driver.post("/session/" + driver.session_ + "/timeouts", {{"script", 120000}}); !timeouts) {
    return std::unexpected(timeouts.error());
  }
  return driver;
}

WebDriver::~WebDriver() {
  if (client_ && !session_.empty()) client_->Delete("/session/" + session_);
}

std::expected<Json, std::string> WebDriver::post(const std::string& path, const Json& body) {
  auto response = client_->Post(path, body.dump(), "application/json");
  if (!response) return std::unexpected("WebDriver: " + httplib::to_string(response.error()));
  // Parsing without exceptions: bad JSON is marked discarded and reported with the HTTP status and
  // at most 300 bytes of body.
  const Json reply = Json::parse(response->body, nullptr, false);
  if (reply.is_discarded() || !reply.contains("value")) {
    return std::unexpected("WebDriver: HTTP " + std::to_string(response->status) + " " + response->body.substr(0, 300));
  }
  if (response->status < 200 || response->status > 299) {
    // On a non-2xx status the driver's "message" is used, or the whole value dumped when it has
    // none.
    return std::unexpected("WebDriver: " + reply["value"].value("message", reply["value"].dump()));
  }
  return reply["value"];
}

std::expected<Json, std::string> WebDriver::execute(const std::string& script, const Json& args) {
  return post("/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
}

std::expected<Json, std::string> WebDriver::execute_async(const std::string& script, const Json& args) {
  return post("/session/" + session_ + "/execute/async", {{"script", script}, {"args", args}});
}

std::expected<void, std::string> WebDriver::click(const std::string& css) {
  auto found = post("/session/" + session_ + "/element", {{"using", "css selector"}, {"value", css}});
  if (!found) return std::unexpected(found.error());
  if (!found->contains(element_key)) return std::unexpected("no element " + css);
  // The element found first by the search is the one clicked.
  auto clicked = post("/session/" + session_ + "/element/" + (*found)[element_key].get<std::string>() + "/click",
                      Json::object());
  if (!clicked) return std::unexpected(clicked.error());
  return {};
}

}  // namespace corvia::bench
