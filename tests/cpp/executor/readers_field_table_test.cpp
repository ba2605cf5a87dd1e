// The record reader itself, on a record made up for the test: the four
// presence classes, skipped unknown keys and a second key for one field.

#include <gtest/gtest.h>

#include "executor/command/readers/record_reader.h"
#include "readers_test_support.h"

namespace velmor::executor {
namespace {

using namespace readers;
using testing::parse_json;

// The members follow the row order of kProbeFields, which fixes the array positions: id is element
// 0 and after is element 4.
struct Probe {
  std::string id;                       // required
  std::optional<std::uint64_t> size;    // optional
  bool flag = true;                     // defaulted
  std::optional<std::string> label;     // optional, but an array must reach it
  std::optional<std::uint64_t> after;   // optional, also given as "from"
};

// Row order is both a field's position in the array form and its place in the unknown-key message.
// The alias adds a name but no position, so the messages speak of five elements yet list six
// names.
constexpr FieldDef kProbeFields[] = {
    field<&Probe::id, &read_text>("id", Presence::Required),
    field<&Probe::size, opt_u64>("size", Presence::Optional),
    field<&Probe::flag, &read_bool>("flag", Presence::Defaulted),
    field<&Probe::label, opt_text>("label", Presence::OptionalPositional),
    field<&Probe::after, opt_u64>("after", Presence::Optional, "from"),
};

// Text that is read after all yields a marker instead of an error, so a wrongly accepted record
// shows up as a plain string mismatch.
std::string probe_error(std::string_view text, UnknownKeys unknown = UnknownKeys::Refuse) {
  const RecordSpec spec = nested_spec("Probe", kProbeFields, unknown);
  json::Value v = parse_json(text);
  auto r = read_record<Probe>(spec, v);
  return r ? std::string("<read>") : r.error();
}

Probe probe_ok(std::string_view text, UnknownKeys unknown = UnknownKeys::Refuse) {
  const RecordSpec spec = nested_spec("Probe", kProbeFields, unknown);
  json::Value v = parse_json(text);
  auto r = read_record<Probe>(spec, v);
  if (!r) {
    // ADD_FAILURE is not fatal: the test goes on with a default Probe, whose flag is true, so
    // later expectations may fail as well.
    ADD_FAILURE() << text << ": " << r.error();
    return {};
  }
  return std::move(*r);
}

TEST(RecordReader, PresenceClassesInTheObjectForm) {
  Probe p = probe_ok(R"({"id": "a"})");
  EXPECT_EQ(p.id, "a");
  EXPECT_FALSE(p.size);
  EXPECT_TRUE(p.flag);  // the record's default survives
  EXPECT_FALSE(p.label);
  EXPECT_FALSE(probe_ok(R"({"id": "a", "flag": false})").flag);
  // Defaulted covers an absent key only. An explicit null is handed on as a value and refused,
  // unlike null for an optional field.
  EXPECT_EQ(probe_error(R"({"id": "a", "flag": null})"), "invalid type: null, expected a boolean");
  EXPECT_EQ(probe_error(R"({"size": 1})"), "missing field `id`");
  // Both names fill one slot, and the clash is reported under the main name even though the alias
  // came first.
  EXPECT_EQ(probe_error(R"({"id": "a", "from": 1, "after": 2})"), "duplicate field `after`");
  EXPECT_EQ(probe_ok(R"({"id": "a", "from": 3})").after, 3u);
  // The id is missing too, but the unknown key is refused before absent fields are looked for.
  EXPECT_EQ(probe_error(R"({"x": 1})"),
            "unknown field `x`, expected one of `id`, `size`, `flag`, `label`, `after`, `from`");
}

TEST(RecordReader, PresenceClassesInTheArrayForm) {
  EXPECT_EQ(probe_error(R"([])"), "invalid length 0, expected struct Probe with 5 elements");
  // The positional optional field must be reached even though null is fine there.
  EXPECT_EQ(probe_error(R"(["a", 1, false])"), "invalid length 3, expected struct Probe with 5 elements");
  // Element 3, the label, has to be present but may be null, while after at index 4 may be left
  // off the end.
  Probe p = probe_ok(R"(["a", null, false, null])");
  EXPECT_FALSE(p.flag);
  EXPECT_FALSE(p.label);
  EXPECT_FALSE(p.after);
  EXPECT_EQ(probe_ok(R"(["a", null, true, "l", 9])").after, 9u);
  EXPECT_EQ(probe_error(R"(["a", null, true, "l", 9, 0])"), "invalid length 6, expected 5 elements in sequence");
  EXPECT_EQ(probe_error("7"), "invalid type: integer `7`, expected struct Probe");
}

TEST(RecordReader, SkippedUnknownKeysMayRepeatButFieldsMayNot) {
  // Keys match by exact case, so Id is skipped as unknown and its integer is never tried as the
  // text of id.
  Probe p = probe_ok(R"({"x": 1, "id": "a", "x": [], "Id": 5})", UnknownKeys::Skip);
  EXPECT_EQ(p.id, "a");
  EXPECT_EQ(probe_error(R"({"id": "a", "id": "b"})", UnknownKeys::Skip), "duplicate field `id`");
  EXPECT_EQ(probe_error(R"({"Id": "a"})", UnknownKeys::Skip), "missing field `id`");
}

}  // namespace
}  // namespace velmor::executor
