#pragma once
// A fresh temporary directory per test, removed afterwards, and small file
// helpers for tests of the directory backend and the manifests over it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "storage/backend/directory_backend.h"

namespace velmor::storage {

class TemporaryDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmor-dir-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "db";
    backend_ = std::make_shared<LocalBackend>(root_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  static ObjectName name(const std::string& text) { return ObjectName::from_trusted(text); }
  static ObjectPrefix prefix(const std::string& text) { return ObjectPrefix::from_trusted(text); }

  static void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The number of stored objects under `dir` of the database directory.
  std::size_t objects_in(const std::string& dir) const {
    std::size_t n = 0;
    if (!std::filesystem::exists(root_ / dir)) return 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_ / dir)) {
      if (e.is_regular_file() && e.path().filename().string().ends_with(".object@")) ++n;
    }
    return n;
  }

  std::filesystem::path base_;
  std::filesystem::path root_;
  std::shared_ptr<LocalBackend> backend_;
};

}  // namespace velmor::storage
