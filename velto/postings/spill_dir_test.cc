#include "velto/postings/spill_dir.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/support.h"

namespace tandel::velto {
namespace {

// Start-up removes what dead runs left by this name alone: only the exact
// names that create_spill_dir gives are taken for a spill directory.
TEST(SpillDirName, OnlyTheNamesThatCreateSpillDirGivesAreRecognised) {
  const tandel::testing::TempDir temp;
  for (int i = 0; i < 20; ++i) {
    auto spill = create_spill_dir(temp.path());
    ASSERT_TRUE(spill.ok()) << spill.error().message();
    const std::string& path = spill->path();
    const std::string name = path.substr(path.find_last_of("/\\") + 1);
    EXPECT_TRUE(is_spill_dir_name(name)) << name;
  }
  EXPECT_TRUE(is_spill_dir_name("velto-spill-Qm3aZ0"));
  for (const std::string name :
       {"velto-spill-", "velto-spill-mine", "velto-spill-Qm3aZ", "velto-spill-Qm3aZ01",
        "velto-spill-Qm3a-0", "velto-spill-Qm3a.0", "velto-spill-Qm3aZ0/", "Velto-spill-Qm3aZ0",
        "xvelto-spill-Qm3aZ0", "velto-spill-Qm3aZ\xff"}) {
    EXPECT_FALSE(is_spill_dir_name(name)) << name;
  }
}

}  // namespace
}  // namespace tandel::velto
