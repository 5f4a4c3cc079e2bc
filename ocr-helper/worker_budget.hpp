#pragma once
// How many recognition workers a run can afford: one per processor, fewer when the memory
// that is available would not hold that many workers at once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvia::ocr {

// What one tesseract instance with the Italian and English models holds, loaded and while it
// recognises a page, beyond the page images counted below. Measured on a 12-page A4 scan: one
// worker peaks at 105 MB resident, two at 180 MB; the A4 images (3.1 million pixels) account
// for about 37 MB of each worker, the rest is the engine and its models. Rounded up.
inline constexpr std::uint64_t recogniser_bytes = 96ull << 20;
// Bytes per pixel of one page alive in a worker: the rendered RGB image and poppler's copy of
// it (3 + 3), and the recogniser's own 32-bit copy and grey/binary derivatives (4 + 1 + 1).
// Checked on a 5400 x 5400 page: 375 MB peak for 29 million pixels, about 11 bytes each.
inline constexpr std::uint64_t bytes_per_page_pixel = 12;
// Left to the rest of the system when sizing the pool.
inline constexpr std::uint64_t memory_reserve = 256ull << 20;

// The "MemAvailable:" line of /proc/meminfo in bytes; nothing when absent or unreadable.
[[nodiscard]] std::optional<std::uint64_t> mem_available(std::string_view meminfo);

// min(processors, pages, what memory affords), at least 1. `processors` 0 (unknown) counts as 1;
// unknown memory does not limit. Per worker: recogniser_bytes + largest_page_pixels *
// bytes_per_page_pixel, out of `available` minus memory_reserve.
// `share`, when the application gave one, bounds the workers' memory too: an import shares one
// budget among all the helpers it runs at once.
[[nodiscard]] std::size_t worker_count(unsigned processors, std::size_t pages,
                                       std::optional<std::uint64_t> available, std::uint64_t largest_page_pixels,
                                       std::optional<std::uint64_t> share = std::nullopt);

// The share of the application's OCR memory (CORVIA_OCR_MEMORY, bytes): a decimal number from 1
// to 2^50; anything else is ignored.
[[nodiscard]] std::optional<std::uint64_t> memory_share(const char* value);

// A forced count from the environment (CORVIA_OCR_WORKERS, for tests and benchmarks): a decimal
// number from 1 to 256; anything else is ignored.
[[nodiscard]] std::optional<std::size_t> forced_workers(const char* value);

}  // namespace corvia::ocr
