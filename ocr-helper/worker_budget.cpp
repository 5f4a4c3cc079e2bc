/*
 * Reads the memory figures and the environment overrides and sizes the worker pool from them.
 * worker_count starts from the processor count, caps it by the page count, then by the memory left
 * after the reserve and by the application's share, each divided by what one worker costs for the
 * largest page. The parsers return nothing on any malformed value, and worker_count then leaves
 * that limit out.
 */
#include "worker_budget.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace corvia::ocr {

std::optional<std::uint64_t> mem_available(std::string_view meminfo) {
  constexpr std::string_view key = "MemAvailable:";
  std::size_t at = 0;
  while (at < meminfo.size()) {
    // A last line with no line feed ends at the end of the text.
    const std::size_t end = std::min(meminfo.find('\n', at), meminfo.size());
    std::string_view line = meminfo.substr(at, end - at);
    // After the last line `at` passes the size, which ends the loop.
    at = end + 1;
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t kib = 0;
    const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (error != std::errc{} || rest == line.data()) return std::nullopt;
    // At most 2^53 KiB is accepted, so the product with 1024 stays within 2^63 bytes.
    if (kib > (std::uint64_t{1} << 53)) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

std::size_t worker_count(unsigned processors, std::size_t pages, std::optional<std::uint64_t> available,
                         std::uint64_t largest_page_pixels, std::optional<std::uint64_t> share) {
  std::size_t count = std::max(1u, processors);
  count = std::min(count, std::max<std::size_t>(pages, 1));
  if (available) {
    // Pixels are capped at 2^40 so that multiplying by bytes_per_page_pixel cannot overflow.
    const std::uint64_t pixels = std::min<std::uint64_t>(largest_page_pixels, std::uint64_t{1} << 40);
    // An A4 page at 180 dpi (3130135 pixels) costs 100663296 + 37561620 = 138224916 bytes; with 4
    // GiB available, 4026531840 usable bytes afford 29 workers.
    const std::uint64_t per_worker = recogniser_bytes + pixels * bytes_per_page_pixel;
    const std::uint64_t usable = *available > memory_reserve ? *available - memory_reserve : 0;
    // Never below one worker, even when the usable memory would not hold one.
    count = std::min<std::uint64_t>(count, std::max<std::uint64_t>(1, usable / per_worker));
  }
  if (share) {
    const std::uint64_t pixels = std::min<std::uint64_t>(largest_page_pixels, std::uint64_t{1} << 40);
    const std::uint64_t per_worker = recogniser_bytes + pixels * bytes_per_page_pixel;
    count = std::min<std::uint64_t>(count, std::max<std::uint64_t>(1, *share / per_worker));
  }
  return count;
}

std::optional<std::uint64_t> memory_share(const char* value) {
  if (value == nullptr) return std::nullopt;
  const char* end = value + std::strlen(value);
  std::uint64_t bytes = 0;
  const auto [rest, error] = std::from_chars(value, end, bytes);
  // Zero, trailing characters, a sign or values past 2^50 are refused, so a malformed share never
  // limits the pool.
  if (error != std::errc{} || rest != end || bytes < 1 || bytes > (std::uint64_t{1} << 50)) return std::nullopt;
  return bytes;
}

std::optional<std::size_t> forced_workers(const char* value) {
  if (value == nullptr) return std::nullopt;
  const char* end = value + std::strlen(value);
  std::size_t count = 0;
  const auto [rest, error] = std::from_chars(value, end, count);
  // Only 1 to 256 is taken; anything else leaves the count to worker_count.
  if (error != std::errc{} || rest != end || count < 1 || count > 256) return std::nullopt;
  return count;
}

}  // namespace corvia::ocr
