#pragma once
// The HTTP client of the LM Studio module, over libcurl. This header and client.cpp are the
// only places that know libcurl exists; status, models and chat see requests and responses.
//
// Every client refuses proxies whatever the environment says, follows no redirect, speaks
// only plain http and opens sockets only to loopback addresses, so a request can never
// leave the machine even if a caller hands it a wrong address.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lm_studio/endpoint.hpp"
#include "lm_studio/lm_error.hpp"

namespace corvia::lm_studio {

// One request under construction. It always targets a path under a checked base URL.
class Request {
 public:
  enum class Method { Get, Post };

  struct Header {
    std::string name;
    std::string value;
  };

  [[nodiscard]] static Request get(const BaseUrl& base, std::string_view relative_path);
  [[nodiscard]] static Request post_json(const BaseUrl& base, std::string_view relative_path, std::string body);

  // Appends a header as given. The value is sent byte for byte: callers check it first
  // (see `authorized`), since a line break here would split the request.
  void add_header(std::string name, std::string value);
  // Turns the request into one that fails when sent, before any connection is made.
  void fail(std::string reason);

  [[nodiscard]] Method method() const { return method_; }
  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] const std::string& body() const { return body_; }
  [[nodiscard]] const std::vector<Header>& headers() const { return headers_; }
  [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }

 private:
  Request(Method method, std::string url) : method_(method), url_(std::move(url)) {}
  Method method_;
  std::string url_;
  std::string body_;
  std::vector<Header> headers_;
  std::optional<std::string> failure_;
};

// How much of the reply a caller wants once the status line is in.
enum class BodyWanted {
  None,          // only the status: the transfer stops after the response headers
  OnSuccess,     // the body of a 2xx response; any other status stops after the headers
  Always,        // the body whatever the status
};

struct Response {
  long status = 0;
  // The body as far as it was read (empty when not wanted).
  std::string body;
  // Set when the status arrived but reading the wanted body then failed (time-out,
  // connection closed early): the transport's description of that failure.
  std::optional<std::string> body_error;
};

// An HTTP client with a total time-out per request (connecting, sending and receiving the
// whole reply). Move-only; one per operation, never shared between threads.
class Client {
 public:
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends the request and waits for the response. The error is the transport's own
  // description when no status arrived (refused connection, time-out, a failed request).
  // A stop request ends the transfer at once, wherever it is (connecting, sending, waiting
  // for the status or reading the body): the connection is closed and the error is
  // stopped_description, whatever part of the reply had arrived.
  [[nodiscard]] std::expected<Response, std::string> send(const Request& request, BodyWanted wanted,
                                                          std::stop_token stop = {});

 private:
  struct Handle;
  friend std::expected<Client, LmError> client(std::chrono::nanoseconds timeout);
  explicit Client(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// The error of a transfer ended by its stop token.
inline constexpr std::string_view stopped_description = "richiesta interrotta";

// Builds a client whose every request is limited to `timeout` in total; a time-out below a
// millisecond counts as one millisecond. A failure is Unreachable with libcurl's text.
[[nodiscard]] std::expected<Client, LmError> client(std::chrono::nanoseconds timeout);

// Adds "Authorization: Bearer <token>" when the token, trimmed of Unicode White_Space, is
// not empty; otherwise returns the request unchanged. A token holding a control character
// other than tab (or DEL) cannot travel in a header: the request is then marked failed, so
// sending it fails at once without any connection. The token never appears in any text.
[[nodiscard]] Request authorized(Request request, std::optional<std::string_view> token);

// The status as users see it: the three-digit code, a space and the standard reason phrase,
// "<unknown status code>" for a code without one ("404 Not Found").
[[nodiscard]] std::string status_text(long status);

}  // namespace corvia::lm_studio
