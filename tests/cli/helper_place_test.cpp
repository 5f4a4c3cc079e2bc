// Where an installed program finds the OCR helper: /usr/bin/corvia-wiki-ai runs
// /usr/lib/corvia-wiki-ai/corvia-ocr (the Debian package's layout, and `./dev install`'s under
// any prefix); a helper beside the program still comes first. The program is copied into such
// a tree with recording helpers that then run the real one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "system/process.hpp"
#include "util/json.hpp"

namespace corvia::testing {
namespace {

namespace fs = std::filesystem;

TEST(HelperPlace, AnInstalledProgramRunsTheHelperInItsLibraryFolderUnlessOneIsBesideIt) {
  const fs::path real_helper = fs::path(CORVIA_BINARY_DIR) / "corvia-ocr";
  const fs::path pdf = fs::path(CORVIA_BINARY_DIR) / "fixtures" / "pdf" / "text-pages.pdf";
  ASSERT_TRUE(fs::exists(real_helper) && fs::exists(pdf));
  struct Case {
    std::string name;
    std::vector<std::string> helpers;  // where recording helpers are put, relative to the tree
    std::string expected;              // the one that must run
  };
  const std::vector<Case> cases = {
      {"installed", {"usr/lib/corvia-wiki-ai/corvia-ocr"}, "usr/lib/corvia-wiki-ai/corvia-ocr"},
      {"beside first", {"usr/bin/corvia-ocr", "usr/lib/corvia-wiki-ai/corvia-ocr"}, "usr/bin/corvia-ocr"},
  };
  for (const auto& c : cases) {
    TempDir tree;
    fs::create_directories(tree / "usr/bin");
    fs::copy_file(fs::path(CORVIA_BINARY_DIR) / "corvia-wiki-ai", tree / "usr/bin/corvia-wiki-ai");
    const fs::path log = tree / "avvii.log";
    for (const auto& place : c.helpers) {
      const fs::path helper = tree.write(place, "#!/bin/sh\necho '" + place + "' >> '" + log.string() + "'\nexec '" +
                                                    real_helper.string() + "' \"$@\"\n");
      fs::permissions(helper, fs::perms::owner_all);
    }
    fs::create_directories(tree / "archivio");
    system::ProcessOptions options;
    options.extra_environment = {"XDG_DATA_HOME=" + (tree / "dati").string()};
    const auto program = (tree / "usr/bin/corvia-wiki-ai").string();
    auto created = system::run_process(program, {"wiki", "create", "Prova", (tree / "archivio").string()}, options);
    ASSERT_TRUE(created && created->succeeded()) << c.name;
    auto imported = system::run_process(program, {"import", "1", pdf.string(), "--json"}, options);
    ASSERT_TRUE(imported && imported->succeeded()) << c.name << (imported ? imported->standard_error : "");
    EXPECT_EQ(Json::parse(imported->standard_output).value("imported", -1), 1) << c.name;
    EXPECT_EQ(fs::exists(log) ? read_file(log) : "", c.expected + "\n") << c.name;
  }
}

}  // namespace
}  // namespace corvia::testing
