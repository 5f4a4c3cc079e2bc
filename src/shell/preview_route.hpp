#pragma once
// The preview's page images on the application's own scheme:
//   corvia://app/preview/<wiki id>/<document id>/<page>.png[?scale=s]
// The address carries ids, never a path: only a PDF that a registered wiki records can be
// drawn, and anything else (a malformed address, an unknown wiki, document or page, a file
// gone) is the scheme's plain 404, with no detail of which.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "shell/assets.hpp"

namespace corvia::shell {

struct PreviewRequest {
  std::int64_t wiki_id = 0;
  std::int64_t document_id = 0;
  std::int64_t page = 0;
  double scale = 2.0;
  bool operator==(const PreviewRequest&) const = default;
};

// True when the URI is an application URI under /preview/ (whether well formed or not: such
// a request is the preview route's to answer, not the page files').
[[nodiscard]] bool is_preview_uri(std::string_view uri);

// The request a preview URI names: three decimal numbers of 1 to 18 digits, the last followed
// by ".png"; `scale`, when given, a decimal number, held within 0.5..4. Nothing for anything
// else (other query keys are ignored).
[[nodiscard]] std::optional<PreviewRequest> parse_preview_uri(std::string_view uri);

// The response to a preview URI: the page as image/png, not to be stored by the web view's
// caches (a document's page is the person's), or the 404. Blocks for as long as drawing the
// page takes: the window calls it on a worker, never on the GTK thread.
[[nodiscard]] SchemeResponse serve_preview(const std::filesystem::path& registry, std::string_view uri);

}  // namespace corvia::shell
