#pragma once
// The new tabs of bench-window: "Fonti originali" typed letter by letter on the million
// generated passages, and the preview of cited PDF pages. See tabs_journey.cpp.

#include <filesystem>
#include <string>

namespace corvia::bench {

struct TabsJourney {
  std::filesystem::path app;      // build/corvia-wiki-ai
  std::string display;            // the Xvfb display
  std::filesystem::path work;     // a scratch folder of the benchmark
  std::filesystem::path search;   // build/bench-data/retrieval (bench-search's generated wiki)
  std::filesystem::path preview;  // build/bench-data/preview (bench/preview/make_corpus.py)
};

// Each runs its part and prints its tables; 0 when it ran to the end.
int sources_journey(const TabsJourney& journey);
int preview_journey(const TabsJourney& journey);

}  // namespace corvia::bench
