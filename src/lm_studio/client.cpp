#include "lm_studio/client.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

#include "util/text.hpp"

namespace corvia::lm_studio {
namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

// Longest wait in one poll when nothing happens on the socket: libcurl's own timers (the
// request's time-out) are honoured by the poll itself, this only bounds a wait that nothing
// would otherwise end.
constexpr int kPollMilliseconds = 1000;

// Runs one transfer of `curl` to its end, or until `stop` is requested. The multi interface
// rather than curl_easy_perform: a stop request wakes the poll at once (curl_multi_wakeup is
// the one libcurl call meant for another thread), where a progress callback would only be
// asked about once a second while a model is silent. `stopped` tells the two endings apart.
CURLcode perform(CURLM* raw, CURL* curl, const std::stop_token& stop, bool& stopped) {
  stopped = false;
  if (curl_multi_add_handle(raw, curl) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  {
    // Declared inside the block so that it is gone (and any wake-up it was running is over)
    // before the handle leaves the multi handle.
    std::optional<std::stop_callback<std::function<void()>>> wake;
    if (stop.stop_possible()) wake.emplace(stop, [raw] { curl_multi_wakeup(raw); });
    for (;;) {
      if (stop.stop_requested()) {
        stopped = true;
        break;
      }
      int running = 0;
      if (curl_multi_perform(raw, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        result = CURLE_GOT_NOTHING;
        while (CURLMsg* message = curl_multi_info_read(raw, &left)) {
          if (message->msg == CURLMSG_DONE && message->easy_handle == curl) result = message->data.result;
        }
        break;
      }
      if (curl_multi_poll(raw, nullptr, 0, kPollMilliseconds, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  // Removing the handle closes a connection still in use (a stopped transfer) and leaves the
  // easy handle ready for another request.
  curl_multi_remove_handle(raw, curl);
  return result;
}

// curl_global_init is not safe to race with other threads' first use of libcurl.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

bool is_loopback(const curl_sockaddr& address) {
  if (address.family == AF_INET && address.addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, &address.addr, sizeof in);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.family == AF_INET6 && address.addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address.addr, sizeof in6);
    if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// The last line of defence for privacy: whatever address a request names, libcurl may only
// open sockets to loopback addresses. CLOEXEC keeps the socket out of child processes.
curl_socket_t open_loopback_socket(void*, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose != CURLSOCKTYPE_IPCXN || address == nullptr || !is_loopback(*address)) {
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct Transfer {
  BodyWanted wanted = BodyWanted::Always;
  long status = 0;             // status of the last status line seen
  bool status_arrived = false;  // the headers of a final (non-1xx) response are complete
  bool stopped = false;         // the transfer was ended here on purpose after the headers
  std::string body;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found": the code follows the first space.
    const auto space = line.find(' ');
    long code = 0;
    if (space != std::string_view::npos && line.size() >= space + 4) {
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') {
          code = 0;
          break;
        }
        code = code * 10 + (c - '0');
      }
    }
    transfer.status = code;
    transfer.status_arrived = false;
  } else if ((line == "\r\n" || line == "\n") && transfer.status >= 200 && !transfer.status_arrived) {
    transfer.status_arrived = true;
    const bool keep_reading = transfer.wanted == BodyWanted::Always ||
                              (transfer.wanted == BodyWanted::OnSuccess && is_success(transfer.status));
    if (!keep_reading) {
      transfer.stopped = true;
      return 0;  // a short count makes libcurl end the transfer here
    }
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.stopped) return 0;
  transfer.body.append(data, size * count);
  return size * count;
}

}  // namespace

// ---- Request ----

Request Request::get(const BaseUrl& base, std::string_view relative_path) {
  return Request(Method::Get, base.resolve(relative_path));
}

Request Request::post_json(const BaseUrl& base, std::string_view relative_path, std::string body) {
  Request request(Method::Post, base.resolve(relative_path));
  request.body_ = std::move(body);
  request.add_header("Content-Type", "application/json");
  return request;
}

void Request::add_header(std::string name, std::string value) {
  headers_.push_back(Header{std::move(name), std::move(value)});
}

void Request::fail(std::string reason) { failure_ = std::move(reason); }

// ---- Client ----

struct Client::Handle {
  // The multi handle drives every transfer of `curl` (see perform) and keeps its connections.
  MultiPtr multi;
  CurlPtr curl;
  std::array<char, CURL_ERROR_SIZE> error{};
};

Client::Client(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<Client, LmError> client(std::chrono::nanoseconds timeout) {
  if (const CURLcode code = global_init(); code != CURLE_OK) {
    return std::unexpected(LmError::unreachable(curl_easy_strerror(code)));
  }
  auto handle = std::make_unique<Client::Handle>();
  handle->multi.reset(curl_multi_init());
  handle->curl.reset(curl_easy_init());
  if (!handle->multi || !handle->curl) {
    return std::unexpected(LmError::unreachable(curl_easy_strerror(CURLE_FAILED_INIT)));
  }
  CURL* curl = handle->curl.get();

  const auto whole_ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  // 0 would mean "no time-out" to libcurl.
  const long timeout_ms = whole_ms < 1 ? 1L : static_cast<long>(whole_ms);

  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_ERRORBUFFER, handle->error.data());
  set(CURLOPT_NOSIGNAL, 1L);  // time-outs must not rely on SIGALRM in a threaded program
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  // An empty proxy disables every proxy, including those named by http_proxy, ALL_PROXY
  // and friends; "*" in the no-proxy list covers any variable libcurl might still consult.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROTOCOLS_STR, "http");
  set(CURLOPT_OPENSOCKETFUNCTION, &open_loopback_socket);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  if (code != CURLE_OK) {
    return std::unexpected(LmError::unreachable(curl_easy_strerror(code)));
  }
  return Client(std::move(handle));
}

std::expected<Response, std::string> Client::send(const Request& request, BodyWanted wanted,
                                                 std::stop_token stop) {
  if (request.failure()) return std::unexpected(*request.failure());
  if (stop.stop_requested()) return std::unexpected(std::string(stopped_description));
  CURL* curl = handle_->curl.get();

  SlistPtr headers;
  const auto append = [&](const std::string& line) -> bool {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)headers.release();
    headers.reset(grown);
    return true;
  };
  for (const auto& header : request.headers()) {
    if (!append(header.name + ": " + header.value)) return std::unexpected(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }
  // libcurl would otherwise ask for "100-continue" on larger bodies and wait for it.
  if (request.method() == Request::Method::Post && !append("Expect:")) {
    return std::unexpected(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }

  Transfer transfer;
  transfer.wanted = wanted;
  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_URL, request.url().c_str());
  if (request.method() == Request::Method::Post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body().size()));
    set(CURLOPT_POSTFIELDS, request.body().data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  if (code != CURLE_OK) return std::unexpected(curl_easy_strerror(code));

  handle_->error[0] = '\0';
  bool stopped = false;
  code = perform(handle_->multi.get(), curl, stop, stopped);
  // Nothing of this request may outlive the call.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);

  if (stopped) return std::unexpected(std::string(stopped_description));
  const auto description = [&] {
    return handle_->error[0] != '\0' ? std::string(handle_->error.data()) : std::string(curl_easy_strerror(code));
  };
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return Response{status, std::move(transfer.body), std::nullopt};
  }
  if (transfer.stopped) return Response{transfer.status, {}, std::nullopt};
  if (transfer.status_arrived) return Response{transfer.status, std::move(transfer.body), description()};
  return std::unexpected(description());
}

// ---- Free functions ----

Request authorized(Request request, std::optional<std::string_view> token) {
  if (!token) return request;
  // A token is text; should it arrive as broken UTF-8 it is read the lossy way, like every
  // other outside text, so that trimming stays well defined.
  std::string trimmed = text::trim(text::lossy_utf8(*token));
  if (trimmed.empty()) return request;
  for (const char c : trimmed) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      request.fail("il token API contiene un carattere di controllo e non può essere inviato");
      return request;
    }
  }
  request.add_header("Authorization", "Bearer " + trimmed);
  return request;
}

std::string status_text(long status) {
  static constexpr std::pair<long, const char*> phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  std::string code = std::to_string(status);
  if (code.size() < 3) code.insert(0, 3 - code.size(), '0');
  for (const auto& [number, phrase] : phrases) {
    if (number == status) return code + " " + phrase;
  }
  return code + " <unknown status code>";
}

}  // namespace corvia::lm_studio
