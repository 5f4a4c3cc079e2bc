#pragma once
// The import journey of bench-window: a large folder imported through the page while a person
// goes on using the window. See import_journey.cpp for what is measured and how.

#include <filesystem>
#include <string>

namespace corvia::bench {

struct ImportJourney {
  std::filesystem::path app;         // build/corvia-wiki-ai
  std::string display;               // the Xvfb display
  std::filesystem::path work;        // a scratch folder of the benchmark
  std::filesystem::path folder;      // the large folder (bench/window/prepare_corpus.sh)
  std::filesystem::path small;       // a small folder imported first, for the click's first frame
};

// Runs the journey and prints its tables; 0 when it ran to the end.
int import_journey(const ImportJourney& journey);

}  // namespace corvia::bench
