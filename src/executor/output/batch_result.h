#pragma once
// The payload shape of every batch command: the batch's own outcome and one
// item per entry of the command, in the command's order. Only the type of an
// item's "result" differs between batch kinds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/errors/executor_error.h"
#include "executor/output/commit_info.h"
#include "executor/output/payload_writer.h"
#include "executor/output/write_effect.h"

namespace velmor::executor {

enum class BatchMode : std::uint8_t { Atomic, Itemwise };
enum class BatchStatus : std::uint8_t { Ok, Partial, Error };
enum class BatchItemStatus : std::uint8_t { Ok, Miss, Error };

std::string_view wire_name(BatchMode value);
std::string_view wire_name(BatchStatus value);
std::string_view wire_name(BatchItemStatus value);

// The error member of a batch item: the error-status object, or null.
void write_item_error(std::string& out, const std::optional<ExecutorError>& error);

// All seven members are always written; an absent one as null.
template <class Result>
struct BatchItemResult {
  std::uint64_t index = 0;  // position of the entry in the command, from 0
  BatchItemStatus status = BatchItemStatus::Ok;
  bool applied = false;
  std::optional<WriteEffect> effect{};
  std::optional<CommitInfo> commit{};
  std::optional<Result> result{};
  std::optional<ExecutorError> error{};  // the error-status object of the entry

  WriterResult write(std::string& out) const {
    return RecordFields(out)
        .field("index", index)
        .field("status", status)
        .field("applied", applied)
        .field("effect", effect)
        .field("commit", commit)
        .field("result", result)
        .custom("error", [this](std::string& target) { write_item_error(target, error); })
        .finish();
  }
};

template <class Result>
struct BatchResult {
  BatchMode mode = BatchMode::Atomic;
  BatchStatus status = BatchStatus::Ok;
  bool applied = false;
  std::optional<CommitInfo> commit{};  // null when the batch made no commit
  std::vector<BatchItemResult<Result>> items{};

  WriterResult write(std::string& out) const {
    return RecordFields(out)
        .field("mode", mode)
        .field("status", status)
        .field("applied", applied)
        .field("commit", commit)
        .field("items", items)
        .finish();
  }
};

}  // namespace velmor::executor
