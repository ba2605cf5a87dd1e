// The kind reader table: every kind either has its reader or is refused as
// not readable in this build.

#include <gtest/gtest.h>

#include "executor/command/readers/command_variant_names.h"
#include "readers_test_support.h"

namespace velmor::executor {
namespace {

using namespace testing;

bool deferred(std::size_t /*index*/) {
  return false;  // every kind has its reader now
}

TEST(ReaderTable, EveryKindHasItsReaderOrTheDeferredMessage) {
  for (std::size_t i = 0; i < kCommandKindCount; ++i) {
    const auto kind = static_cast<CommandKind>(i);
    const std::string not_readable = "command `" + std::string(command_tag(kind)) + "` is not readable in this build";
    // An unknown key reaches every real reader and is refused by it.
    const std::string message = read_error(kind, R"({"\u0001": 1})");
    if (deferred(i)) {
      EXPECT_EQ(message, not_readable);
    } else {
      EXPECT_NE(message, not_readable) << command_tag(kind);
      EXPECT_TRUE(message.starts_with("unknown field `\x01`")) << command_tag(kind) << ": " << message;
    }
  }
}

TEST(ReaderTable, ReadersReturnTheirOwnKind) {
  for (std::size_t i = 0; i < kCommandKindCount; ++i) {
    if (deferred(i)) continue;
    const auto kind = static_cast<CommandKind>(i);
    // The array form names a reader's record in its length message when
    // something is missing, or reads the command when nothing is required.
    auto r = read_content(kind, "[]");
    if (r) {
      EXPECT_EQ(r->kind, kind);
      EXPECT_NE(r->body, nullptr);
    } else {
      EXPECT_NE(r.error().find(std::string(readers::command_variant_name(kind))), std::string::npos) << r.error();
    }
  }
}

}  // namespace
}  // namespace velmor::executor
