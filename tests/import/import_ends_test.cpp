// How an import ends when something goes wrong part way: a file gone between its reading and its
// storing, a disk that fills up, a scan given up on after its time limit as the last file, and
// the OCR helpers of one import sharing one memory budget.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "database/registry.hpp"
#include "database/source_note.hpp"
#include "database/sqlite.hpp"
#include "database/wiki_folder.hpp"
#include "documents/chunking.hpp"
#include "import/import.hpp"
#include "import/thread_budget.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/whole_documents.hpp"
#include "support/wiki_fixture.hpp"

namespace corvia::importer {
namespace {

using namespace corvia::database;  // the wiki store this import writes into

namespace fs = std::filesystem;
using testing::write_file;

const fs::path kPdfFixtures = fs::path(CORVIA_BINARY_DIR) / "fixtures" / "pdf";

std::vector<pid_t> children() {
  std::vector<pid_t> out;
  for (const testing::ProcessEntry& p : testing::live_processes()) {
    if (p.parent == ::getpid()) out.push_back(p.pid);
  }
  return out;
}

class ImportEnds : public testing::WikiFixture {
 protected:
  DataResult<ImportResult> run(const std::vector<fs::path>& paths, const ImportOptions& options = {}) {
    return import_documents_with_progress(registry(), id_, paths, {}, options);
  }
};

// A file moved away after it was read and before its path was made canonical is that file's
// failure; the files around it are stored and the import is not interrupted.
TEST_F(ImportEnds, AFileGoneBetweenReadingAndStoringIsThatFilesFailure) {
  for (const bool read_ahead : {false, true}) {
    SCOPED_TRACE(read_ahead ? "read ahead" : "one at a time");
    const fs::path docs = dir_ / (read_ahead ? "ahead" : "single");
    write_file(docs / "a.txt", "Primo documento sulla biblioteca.");
    write_file(docs / "b.txt", "Secondo documento, spostato durante la lettura.");
    write_file(docs / "c.txt", "Terzo documento sul giardino.");
    ImportOptions options;
    options.read_ahead = read_ahead;
    options.readers = read_ahead ? 2 : 0;
    options.after_extraction = [&](const fs::path& file) {
      if (file.filename() == "b.txt") fs::rename(file, docs.parent_path() / (docs.filename().string() + "-b.txt"));
    };
    auto result = run({docs}, options);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_FALSE(result->interrupted.has_value()) << *result->interrupted;
    EXPECT_EQ(result->not_reached, 0u);
    ASSERT_EQ(result->items.size(), 3u);
    EXPECT_EQ(result->items[0].status, "imported");
    EXPECT_EQ(result->items[1].status, "failed");
    EXPECT_EQ(result->items[1].message, vanished_message);
    EXPECT_EQ(result->items[2].status, "imported");
    ASSERT_EQ(result->failed.size(), 1u);
    EXPECT_EQ(result->failed[0], (docs / "b.txt").string() + ": " + vanished_message);
  }
  testing::expect_whole_documents(root_);
}

// A small filesystem of its own for the wiki, so that the disk really fills up. Mounting needs
// the privilege to do so; without it the test says why it did not run.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& where, const char* size) : where_(where) {
    fs::create_directories(where_);
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  [[nodiscard]] bool mounted() const { return mounted_; }
  bool grow(const char* size) {
    return ::mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT, (std::string("size=") + size).c_str()) == 0;
  }

 private:
  fs::path where_;
  bool mounted_ = false;
};

// The disk filling up ends the import with the report of what was stored and «spazio su disco
// esaurito»; the wiki stays consistent, and once there is room the same import completes.
TEST_F(ImportEnds, AFullDiskEndsWithTheReportAndTheNextImportCompletes) {
  SmallDisk disk(dir_ / "piccolo", "1m");
  if (!disk.mounted()) GTEST_SKIP() << "no privilege to mount a small filesystem here";
  auto wiki = create_wiki(registry(), "Piccola", "Italiano", dir_ / "piccolo");
  ASSERT_TRUE(wiki.has_value()) << wiki.error().message();
  const fs::path docs = dir_ / "docs";
  // About 40 KB of text each, passages and notes together about three times that.
  for (int i = 0; i < 40; ++i) {
    std::string body;
    for (int k = 0; k < 400; ++k) {
      body += "Documento " + std::to_string(i) + ", riga " + std::to_string(k) + " del verbale di assemblea.\n";
    }
    write_file(docs / ("d" + std::to_string(100 + i) + ".txt"), body);
  }
  for (const bool read_ahead : {true, false}) {
    SCOPED_TRACE(read_ahead ? "read ahead" : "one at a time");
    ImportOptions options;
    options.read_ahead = read_ahead;
    auto full = import_documents_with_progress(registry(), wiki->id, {docs}, {}, options);
    ASSERT_TRUE(full.has_value()) << full.error().message();
    ASSERT_TRUE(full->interrupted.has_value()) << "the disk did not fill up";
    EXPECT_TRUE(full->interrupted->starts_with("spazio su disco esaurito")) << *full->interrupted;
    EXPECT_GT(full->not_reached, 0u);
    EXPECT_EQ(full->items.size() + full->not_reached, 40u);
    for (const auto& item : full->items) EXPECT_NE(item.status, "failed") << item.name << ": " << item.message;
    testing::expect_whole_documents(wiki->root_path);
    if (!read_ahead) break;
    // The second pass of the loop fills the disk again from where the first stopped.
    ASSERT_TRUE(disk.grow("1200k"));
  }

  ASSERT_TRUE(disk.grow("64m"));
  auto rest = import_documents_with_progress(registry(), wiki->id, {docs}, {});
  ASSERT_TRUE(rest.has_value()) << rest.error().message();
  EXPECT_FALSE(rest->interrupted.has_value()) << *rest->interrupted;
  EXPECT_EQ(rest->not_reached, 0u);
  EXPECT_EQ(rest->imported + rest->skipped, 40u);
  EXPECT_GT(rest->skipped, 0u);
  testing::expect_whole_documents(wiki->root_path);
}

// The last file is a scan read by the OCR helper and given up on after its time limit. The
// import waits for the stopped extraction before it returns (no helper left), and a second
// import started at once runs on a budget of its own. Run under AddressSanitizer, this is
// where a budget freed under a still-lending thread showed.
TEST_F(ImportEnds, AScanGivenUpOnAsTheLastFileLeavesNothingBehind) {
  const fs::path first = dir_ / "primo";
  write_file(first / "a.txt", "Documento di testo prima della scansione.");
  fs::copy_file(kPdfFixtures / "scan-12.pdf", first / "z-scansione.pdf");
  const fs::path second = dir_ / "secondo";
  write_file(second / "b.txt", "Documento del secondo import.");
  fs::copy_file(kPdfFixtures / "scan-italian.pdf", second / "c-scansione.pdf");

  ImportOptions hurried;
  hurried.extraction_timeout = std::chrono::seconds(1);
  hurried.readers = 2;
  auto result = run({first}, hurried);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(result->items.size(), 2u);
  EXPECT_EQ(result->items[1].status, "failed");
  EXPECT_EQ(result->items[1].message, "estrazione interrotta dopo 1 secondi");
  EXPECT_TRUE(children().empty()) << "a helper of the first import is still running";

  auto again = run({second});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->imported, 2u);
  EXPECT_EQ(again->items[1].message.rfind("Indicizzato con OCR", 0), 0u) << again->items[1].message;
  EXPECT_TRUE(children().empty());
  testing::expect_whole_documents(root_);
}

// CORVIA_OCR_MEMORY of every helper running at one moment, summed.
std::uint64_t ocr_memory_of_running_helpers() {
  std::uint64_t total = 0;
  for (const pid_t pid : children()) {
    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string entries{std::istreambuf_iterator<char>(environ), {}};
    std::size_t at = 0;
    while (at < entries.size()) {
      const std::size_t end = std::min(entries.find('\0', at), entries.size());
      const std::string_view entry(entries.data() + at, end - at);
      if (entry.starts_with("CORVIA_OCR_MEMORY=")) total += std::stoull(std::string(entry.substr(18)));
      at = end + 1;
    }
  }
  return total;
}

// Three scans read ahead at once: the helpers' shares never add up past the import's budget,
// and every scan is still read.
TEST_F(ImportEnds, OcrHelpersOfOneImportShareOneMemoryBudget) {
  const fs::path docs = dir_ / "scansioni";
  fs::create_directories(docs);
  for (int i = 0; i < 3; ++i) fs::copy_file(kPdfFixtures / "scan-italian.pdf", docs / ("s" + std::to_string(i) + ".pdf"));
  ImportOptions options;
  options.readers = 3;
  options.threads = 3;
  options.ocr_memory = 300ull << 20;  // two workers' worth: never two helpers of three workers
  std::atomic<std::uint64_t> most{0};
  std::atomic<bool> saw_helper{false};
  std::jthread sampler([&](std::stop_token done) {
    while (!done.stop_requested()) {
      const std::uint64_t now = ocr_memory_of_running_helpers();
      if (now > 0) saw_helper = true;
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto result = run({docs}, options);
  sampler.request_stop();
  sampler.join();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->imported, 3u) << to_json(*result).dump();
  EXPECT_TRUE(saw_helper.load());
  EXPECT_GT(most.load(), 0u);
  EXPECT_LE(most.load(), options.ocr_memory);
}

// The budget's side: shares as large as the workers could use, out of what is free; a helper
// that would not get one worker's worth waits (with its thread token given back meanwhile),
// unless it is alone.
TEST(ThreadBudgetMemory, SharesStayWithinTheBudgetAndOneHelperAlwaysRuns) {
  constexpr std::uint64_t worker = ThreadBudget::ocr_worker_bytes;
  {
    auto budget = ThreadBudget::make(2, 3 * worker).value();
    ASSERT_TRUE(budget->try_acquire());
    ASSERT_TRUE(budget->try_acquire());  // both readers hold their tokens
    const std::uint64_t first = budget->reserve_ocr_memory({});
    EXPECT_EQ(first, 2 * worker);  // one per token
    const std::uint64_t second = budget->reserve_ocr_memory({});
    EXPECT_EQ(second, worker);  // what is left
    std::atomic<std::uint64_t> third{0};
    std::jthread waiting([&] { third = budget->reserve_ocr_memory({}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(third.load(), 0u) << "a third share was given past the budget";
    EXPECT_EQ(budget->peak_ocr_memory(), 3 * worker);
    budget->release_ocr_memory(first);
    waiting.join();
    EXPECT_EQ(third.load(), 2 * worker);
    EXPECT_LE(budget->peak_ocr_memory(), 3 * worker);
    budget->release_ocr_memory(second);
    budget->release_ocr_memory(third);
  }
  {
    auto budget = ThreadBudget::make(4, worker / 2).value();
    EXPECT_EQ(budget->reserve_ocr_memory({}), worker) << "alone, a helper gets one worker even from a small budget";
  }
  {
    // A waiter that is stopped gets nothing, and the token count stays whole.
    auto budget = ThreadBudget::make(1, worker).value();
    ASSERT_TRUE(budget->try_acquire());
    const std::uint64_t held = budget->reserve_ocr_memory({});
    std::stop_source stop;
    std::atomic<std::uint64_t> got{1};
    std::jthread waiting([&] {
      ASSERT_TRUE(budget->try_acquire() || budget->acquire(stop.get_token()));
      got = budget->reserve_ocr_memory(stop.get_token());
      budget->release();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    budget->release();  // the first reader's token: the waiter can hold one
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
    waiting.join();
    EXPECT_EQ(got.load(), 0u);
    budget->release_ocr_memory(held);
    EXPECT_TRUE(budget->try_acquire());
    EXPECT_FALSE(budget->try_acquire()) << "a stopped wait left an extra token";
  }
}

}  // namespace
}  // namespace corvia::importer
