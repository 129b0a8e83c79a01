// A test fixture with a fresh folder of its own under the system's temporary
// folder, removed after each test. Names inside it become path texts through
// the platform's one route, so that tests see paths as the programs do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/platform.h"

namespace tandel::platform {

class TestFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::uint64_t random = 0;
    ASSERT_TRUE(random_bytes(&random, sizeof random).ok());
    root_ = std::filesystem::temp_directory_path() /
            fs_path("tandel-platform-test-" + std::to_string(random));
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // The path text of `name` ('/' between its parts) inside the folder.
  std::string path(const std::string& name) const { return path_text(root_ / fs_path(name)); }

  std::filesystem::path root_;
};

}  // namespace tandel::platform
