// The parts of corvia-ocr that decide its answer without poppler or tesseract: folding, the
// reading order of recognised lines, the JSON and messages, the ordered pool of workers and
// how many workers memory affords.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "extraction_types.hpp"
#include "ordered_pool.hpp"
#include "reading_order.hpp"
#include "text.hpp"
#include "worker_budget.hpp"

namespace {

using namespace corvia::ocr;
using namespace std::chrono_literals;

TEST(Normalized, FoldsEveryUnicodeWhiteSpaceAndNothingElse) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\n\r\v\f ", ""},
      {"  una   riga\n\ndue\tparole  ", "una riga due parole"},
      // NEL, NBSP, ogham space, en quad..hair space, line/paragraph separators, narrow NBSP,
      // medium mathematical space, ideographic space.
      {"a\u0085b\u00A0c\u1680d\u2000e\u200Af\u2028g\u2029h\u202Fi\u205Fj\u3000k", "a b c d e f g h i j k"},
      // Not White_Space: zero width space, word joiner, BOM, Mongolian vowel separator.
      {"a\u200Bb\u2060c\uFEFFd\u180Ee", "a\u200Bb\u2060c\uFEFFd\u180Ee"},
      {"città è più", "città è più"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized(c.in), c.out) << c.in;
}

TEST(Normalized, ReplacesInvalidUtf8SoTheJsonStaysValid) {
  EXPECT_EQ(normalized("a\xFF b"), "a\uFFFD b");
  EXPECT_EQ(normalized("\xE2\x82 x"), "\uFFFD x");          // truncated sequence
  EXPECT_EQ(normalized("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate is not UTF-8
  EXPECT_EQ(normalized("\xC0\xAF"), "\uFFFD\uFFFD");          // overlong
  EXPECT_EQ(normalized("\xF4\x90\x80\x80"), "\uFFFD\uFFFD\uFFFD\uFFFD");  // past U+10FFFF
}

RecognizedLine box(double left, double centre, std::string text, double height = 0.02) {
  return RecognizedLine{.left = left, .bottom = centre - height / 2, .width = 0.1, .height = height, .text = std::move(text)};
}

TEST(ReadingOrder, BoxesWithinTheToleranceAreOneLineReadLeftToRight) {
  // Centres 0.01 apart: one line, so left edge decides even though "destra" is higher.
  EXPECT_EQ(reading_text({box(0.6, 0.51, "destra"), box(0.1, 0.50, "sinistra")}), "sinistra destra");
  // Centres 0.05 apart: two lines, the higher first whatever the left edges.
  EXPECT_EQ(reading_text({box(0.1, 0.45, "sotto"), box(0.6, 0.50, "sopra")}), "sopra sotto");
  // Either side of the tolerance.
  EXPECT_TRUE(reads_before(box(0.1, 0.500, "a"), box(0.2, 0.514, "b")));
  EXPECT_TRUE(reads_before(box(0.2, 0.516, "b"), box(0.1, 0.500, "a")));
}

TEST(ReadingOrder, IsStableAndFoldsTheJoinedLines) {
  // Same centre and left edge: the recogniser's order stays.
  EXPECT_EQ(reading_text({box(0.1, 0.5, "primo"), box(0.1, 0.5, "secondo"), box(0.1, 0.5, "terzo")}),
            "primo secondo terzo");
  EXPECT_EQ(reading_text({box(0.1, 0.9, " Titolo \n"), box(0.1, 0.8, "corpo\tdel  testo\n"), box(0.1, 0.7, "")}),
            "Titolo corpo del testo");
  EXPECT_EQ(reading_text({}), "");
}

TEST(ReadingOrder, PixelBoxesBecomeNormalisedWithTheOriginAtTheLowerLeft) {
  // A 1000 x 2000 image: a line from y=100 to y=140 (top-left origin) is near the top.
  const auto line = normalized_line(50, 100, 450, 140, 1000, 2000, "x");
  EXPECT_DOUBLE_EQ(line.left, 0.05);
  EXPECT_DOUBLE_EQ(line.width, 0.4);
  EXPECT_DOUBLE_EQ(line.height, 0.02);
  EXPECT_DOUBLE_EQ(line.bottom, 0.93);
  // So a line lower in pixels reads after it.
  const auto lower = normalized_line(50, 300, 450, 340, 1000, 2000, "y");
  EXPECT_TRUE(reads_before(line, lower));
  EXPECT_FALSE(reads_before(lower, line));
}

TEST(Failures, CarryTheirMessages) {
  EXPECT_EQ(ExtractionFailure::invalid_arguments().message(), "percorso PDF mancante");
  EXPECT_EQ(ExtractionFailure::unreadable_pdf().message(), "PDF non leggibile");
  EXPECT_EQ(ExtractionFailure::rendering_failed(12).message(), "rendering della pagina 12 non riuscito");
  EXPECT_EQ(ExtractionFailure::recognition_failed(3, "tesseract ha restituito -1").message(),
            "OCR della pagina 3 non riuscito: tesseract ha restituito -1");
}

TEST(Json, IsTheResultWithItsKeysAndEscapes) {
  ExtractionResult result;
  result.used_ocr = true;
  result.pages = {{1, "virgolette \" e barra \\ e / slash"}, {3, std::string("controllo \x01\x1f tab\t")}, {7, "è già"}};
  const std::string text = to_json(result);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto json = nlohmann::json::parse(text);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json.at("usedOCR"), true);
  ASSERT_EQ(json.at("pages").size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(json["pages"][i].at("page").get<std::int64_t>(), result.pages[i].page);
    EXPECT_EQ(json["pages"][i].at("text").get<std::string>(), result.pages[i].text);
  }
  EXPECT_EQ(to_json({}), R"({"pages":[],"usedOCR":false})");
}

// A job for run_in_order that records which jobs ran, sleeps as told and fails where told.
struct ScriptedJobs {
  std::vector<std::chrono::milliseconds> sleep;
  std::vector<bool> fails;
  std::vector<std::atomic<bool>> ran;
  explicit ScriptedJobs(std::size_t n) : sleep(n, 0ms), fails(n, false), ran(n) {}
  std::expected<std::string, ExtractionFailure> operator()(std::size_t, std::size_t index) {
    ran[index] = true;
    std::this_thread::sleep_for(sleep[index]);
    if (fails[index]) return std::unexpected(ExtractionFailure::rendering_failed(static_cast<std::int64_t>(index) + 1));
    return "pagina " + std::to_string(index + 1);
  }
};

TEST(OrderedPool, AnswersInJobOrderWhateverTheWorkerCount) {
  for (const std::size_t workers : {1u, 2u, 3u, 8u, 50u}) {
    ScriptedJobs jobs(7);
    // Early jobs slowest, so later ones finish first.
    for (std::size_t i = 0; i < 7; ++i) jobs.sleep[i] = std::chrono::milliseconds(5 * (7 - i));
    const auto texts = run_in_order(7, workers, std::ref(jobs));
    ASSERT_TRUE(texts) << workers;
    ASSERT_EQ(texts->size(), 7u);
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ((*texts)[i], "pagina " + std::to_string(i + 1)) << workers;
  }
  const auto none = run_in_order(0, 4, [](std::size_t, std::size_t) -> std::expected<std::string, ExtractionFailure> {
    ADD_FAILURE() << "no job to run";
    return "";
  });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(OrderedPool, TheFirstFailureInJobOrderWinsEvenWhenALaterOneCameSooner) {
  // Job 2 (page 2) fails after a long wait; job 4 (page 4) fails at once, while job 2 is still
  // running. The answer must be page 2's, as one worker going in order would give.
  for (const std::size_t workers : {1u, 2u, 4u, 6u}) {
    ScriptedJobs jobs(6);
    jobs.sleep[1] = 150ms;
    jobs.fails[1] = true;
    jobs.fails[3] = true;
    const auto texts = run_in_order(6, workers, std::ref(jobs));
    ASSERT_FALSE(texts) << workers;
    EXPECT_EQ(texts.error().message(), "rendering della pagina 2 non riuscito") << workers;
    EXPECT_TRUE(jobs.ran[0]);
    if (workers == 1) {
      // One worker stops at the first failure, like the sequential program.
      for (std::size_t i = 2; i < 6; ++i) EXPECT_FALSE(jobs.ran[i]) << i;
    }
  }
}

TEST(OrderedPool, JobsAfterAFailureAreNotStarted) {
  ScriptedJobs jobs(40);
  jobs.fails[0] = true;
  jobs.sleep[0] = 50ms;  // the other worker is busy elsewhere while job 0 fails
  for (std::size_t i = 1; i < 40; ++i) jobs.sleep[i] = 20ms;
  const auto texts = run_in_order(40, 2, std::ref(jobs));
  ASSERT_FALSE(texts);
  EXPECT_EQ(texts.error().message(), "rendering della pagina 1 non riuscito");
  std::size_t started = 0;
  for (const auto& ran : jobs.ran) started += ran ? 1 : 0;
  // Worker 1 ran jobs during job 0's 50 ms (about 3), then stopped.
  EXPECT_LT(started, 10u);
}

TEST(WorkerBudget, ReadsMemAvailable) {
  const std::string meminfo = "MemTotal:       32000000 kB\nMemFree:         1000 kB\nMemAvailable:   2048 kB\n";
  EXPECT_EQ(mem_available(meminfo), 2048u * 1024);
  EXPECT_EQ(mem_available("MemTotal: 5 kB\n"), std::nullopt);
  EXPECT_EQ(mem_available("MemAvailable: lots\n"), std::nullopt);
  EXPECT_EQ(mem_available(""), std::nullopt);
}

TEST(WorkerBudget, ProcessorsPagesAndMemoryEachLimit) {
  constexpr std::uint64_t a4 = 1487ull * 2105;
  const std::uint64_t per_worker = recogniser_bytes + a4 * bytes_per_page_pixel;
  struct Case {
    unsigned processors;
    std::size_t pages;
    std::optional<std::uint64_t> available;
    std::uint64_t pixels;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {8, 100, std::nullopt, a4, 8},                         // memory unknown: processors
      {0, 100, std::nullopt, a4, 1},                         // processors unknown: one
      {8, 3, std::nullopt, a4, 3},                           // no more workers than pages
      {8, 100, memory_reserve + 3 * per_worker, a4, 3},      // memory for three
      {8, 100, memory_reserve + 3 * per_worker - 1, a4, 2},  // one byte short of three
      {8, 100, 10u << 20, a4, 1},                            // almost nothing: still one
      {8, 100, 64ull << 30, 1ull << 27, 8},                  // big pages, big machine
      {8, 100, 4ull << 30, 1ull << 27, 2},                   // big pages, 4 GB: two
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worker_count(c.processors, c.pages, c.available, c.pixels), c.expected)
        << c.processors << " " << c.pages << " " << c.available.value_or(0) << " " << c.pixels;
  }
}

TEST(WorkerBudget, ForcedCountIsADecimalFromOneTo256) {
  EXPECT_EQ(forced_workers(nullptr), std::nullopt);
  EXPECT_EQ(forced_workers("3"), 3u);
  EXPECT_EQ(forced_workers("256"), 256u);
  for (const char* bad : {"", "0", "257", "-1", "2x", " 2", "tanti"}) EXPECT_EQ(forced_workers(bad), std::nullopt) << bad;
}

}  // namespace
