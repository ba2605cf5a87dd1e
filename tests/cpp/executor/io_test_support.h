#pragma once
// Helpers for the import and export tests: Arrow arrays and batches written
// as JSON text, and a scratch directory.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <arrow/api.h>
#include <arrow/json/from_string.h>

namespace velmor::executor::testing {

inline std::shared_ptr<arrow::Array> array_of(const std::shared_ptr<arrow::DataType>& type, const std::string& json) {
  auto array = arrow::json::ArrayFromJSONString(type, json);
  if (!array.ok()) {
    ADD_FAILURE() << "test array does not build: " << array.status().ToString();
    std::abort();
  }
  return *array;
}

// A batch of the given columns; every column of the same length.
inline std::shared_ptr<arrow::RecordBatch> batch_of(std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array->type()));
    arrays.push_back(array);
  }
  const std::int64_t rows = arrays.empty() ? 0 : arrays.front()->length();
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, arrays);
}

// A fresh directory under the test temp directory, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("velmor-io-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmor::executor::testing
