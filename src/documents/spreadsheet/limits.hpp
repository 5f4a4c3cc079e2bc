#pragma once
// The bounds of one workbook's reading (what they are and why: documents/expansion_limits.hpp)
// and the guard that every part of a reader checks them against. A bound passed anywhere (an
// entry inflating, the shared strings, a cell, a repeat) is recorded in the workbook's guard
// before the error travels up as a message, so that whoever gets the error can tell "the file
// expands past a bound" from "the file is damaged" without parsing the text.

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "documents/expansion_limits.hpp"

namespace corvia::spreadsheet {

struct Limits {
  std::uint64_t text_bytes = documents::limits::max_text_bytes;  // all pages of the workbook
  double min_inflate_ratio = documents::limits::min_inflate_ratio;
  std::uint64_t inflate_ratio_grace_bytes = documents::limits::inflate_ratio_grace_bytes;
  std::uint64_t entry_bytes = documents::limits::max_entry_bytes;
  std::uint64_t shared_string_bytes = documents::limits::max_shared_string_bytes;
  std::uint64_t shared_strings = documents::limits::max_shared_strings;
  std::uint64_t cell_bytes = documents::limits::max_cell_bytes;
  std::uint64_t repeated_cells = documents::limits::max_repeated_cells;
  std::uint64_t record_bytes = documents::limits::max_record_bytes;
};

// One per workbook; the readers and the containers they open hold a reference to it, so it
// outlives them (Workbook owns it, or the caller that handed it to Workbook::open keeps it).
// Not shared between threads: one workbook is read by one thread.
class Guard {
 public:
  explicit Guard(Limits limits = {}) : limits_(limits) {}
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  [[nodiscard]] const Limits& limits() const { return limits_; }

  // Records that a bound was passed (the first one is the one reported) and gives back its
  // description, for the error that travels up from where it was seen.
  std::string exceed(std::string what) {
    if (exceeded_.empty()) exceeded_ = what;
    return what;
  }
  // The bound passed first, or empty.
  [[nodiscard]] const std::string& exceeded() const { return exceeded_; }

  // Counts cells that a repeat adds; false (the bound is recorded) once past limits().repeated_cells.
  bool add_repeated(std::uint64_t cells) {
    repeated_ += cells;
    if (repeated_ <= limits_.repeated_cells) return true;
    exceed("le celle ripetute superano " + std::to_string(limits_.repeated_cells));
    return false;
  }

  // The messages of the bounds, one wording each.
  std::string entry_too_large(std::string_view part) {
    return exceed("la parte «" + std::string(part) + "» supera " + documents::limits::size_text(limits_.entry_bytes) +
                  " una volta decompressa");
  }
  std::string entry_ratio(std::string_view part) {
    const auto times = static_cast<long long>(std::llround(1.0 / limits_.min_inflate_ratio));
    return exceed("la parte «" + std::string(part) + "» si espande più di " + std::to_string(times) +
                  " volte (possibile bomba di decompressione)");
  }
  std::string cell_too_large() {
    return exceed("una cella supera " + documents::limits::size_text(limits_.cell_bytes) + " di testo");
  }
  std::string too_many_strings() {
    return exceed("le stringhe condivise sono più di " + std::to_string(limits_.shared_strings));
  }
  std::string strings_too_large() {
    return exceed("le stringhe condivise superano " + documents::limits::size_text(limits_.shared_string_bytes));
  }
  std::string record_too_large() {
    return exceed("un record supera " + documents::limits::size_text(limits_.record_bytes));
  }

 private:
  Limits limits_;
  std::string exceeded_;
  std::uint64_t repeated_ = 0;
};

}  // namespace corvia::spreadsheet
