// Space catalog rows and the database-level registry and identity rows:
// exact values as written, and what each reader accepts and refuses.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/codec/control_payload.h"
#include "engine/codec/registry_records_codec.h"
#include "engine/codec/space_records_codec.h"
#include "stored_bytes.h"

namespace velmor::engine {
namespace {

// Joins the row prefix for a family with hand-written field bytes, so a test can build rows that
// the encoders do not produce. The prefix already ends in the bytes 00 01 seen after the family
// text in the exact values, so fields start right after them, for example with a two-byte version
// or count.
storage::Bytes payload(std::string_view family, const std::string& fields) {
  storage::Bytes out = begin_control_payload(family);
  out.insert(out.end(), fields.begin(), fields.end());
  return out;
}
// Builds a length-prefixed name: two bytes of length, high byte first, then the characters, so
// "_system_" starts with 00 08. The braces choose the initializer-list constructor, which makes a
// string of exactly these two bytes. Names must stay below 65536 bytes or the prefix loses the
// upper bits.
std::string name(const std::string& n) {
  return std::string{static_cast<char>(n.size() >> 8), static_cast<char>(n.size())} + n;
}

TEST(RegistryRows, ExactValuesAsWritten) {
  // The explicit length is needed because the value holds zero bytes, and a string built from the
  // bare literal would stop at the first one. Here 30 is 22 bytes of family text, two prefix
  // bytes, a two-byte version and four more bytes.
  EXPECT_EQ(text(encode_storage_space_registry()),
            std::string("velmor.engine.registry\x00\x01\x00\x01\x30\x31\x32\x34", 30));
  EXPECT_EQ(text(encode_database_identity(1)), std::string("velmor.engine.identity\x00\x01\x00\x01", 26));
  EXPECT_EQ(text(encode_migration_registry()), std::string("velmor.engine.migrations\x00\x01\x00\x01", 28));
  EXPECT_EQ(text(encode_capability_registry()), std::string("velmor.engine.capabilities\x00\x01\x00\x01kv", 32));
  EXPECT_EQ(text(encode_local_instance_identity(1)),
            std::string("velmor.engine.local-instance\x00\x01\x00\x01", 32));
  // This row has no version field: the length-prefixed name follows the prefix directly and one
  // zero flag byte ends it, giving 28 + 2 + 2 + 8 + 1 = 41 bytes.
  EXPECT_EQ(text(encode_reserved_space_record()),
            std::string("velmor.engine.reserved-space\x00\x01\x00\x08_system_\x00", 41));

  EXPECT_TRUE(decode_storage_space_registry(encode_storage_space_registry()).has_value());
  EXPECT_EQ(decode_database_identity(encode_database_identity(1)).value(), 1);
  EXPECT_TRUE(decode_migration_registry(encode_migration_registry()).has_value());
  EXPECT_TRUE(decode_capability_registry(encode_capability_registry()).has_value());
  EXPECT_EQ(decode_local_instance_identity(encode_local_instance_identity(1)).value(), 1);
  EXPECT_TRUE(decode_reserved_space_record(encode_reserved_space_record()).has_value());
}

TEST(RegistryRows, OtherLayoutsAreRefusedAsPreconditions) {
  // The results are computed while the table is built, so readers with different return types must
  // first be brought to the same expected<void, EngineError>.
  struct Case {
    std::string what;
    std::expected<void, EngineError> result;
    std::string_view code;
    std::string_view message;
  };
  // Drops the decoded version and keeps only success or the error, so this reader fits the table.
  // The next lambda does the same for the local instance row.
  auto identity = [](const storage::Bytes& v) -> std::expected<void, EngineError> {
    auto r = decode_database_identity(v);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto local = [](const storage::Bytes& v) -> std::expected<void, EngineError> {
    auto r = decode_local_instance_identity(v);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // A storage registry that is too short, too long or of another version gives one and the same
  // refusal. The migration reader does tell a cut-off row apart: one byte of its two-byte version
  // is data loss, while a complete version 3 is a failed precondition.
  const Case cases[] = {
      {"registry missing a byte",
       decode_storage_space_registry(payload(kStorageRegistryFamily, std::string("\x00\x01\x30\x31\x32", 5))),
       "failed_precondition.engine.storage_registry", "storage-space registry is not supported"},
      {"registry with an extra byte",
       decode_storage_space_registry(payload(kStorageRegistryFamily, std::string("\x00\x01\x30\x31\x32\x34\x00", 7))),
       "failed_precondition.engine.storage_registry", "storage-space registry is not supported"},
      {"registry version 2",
       decode_storage_space_registry(payload(kStorageRegistryFamily, std::string("\x00\x02\x30\x31\x32\x34", 6))),
       "failed_precondition.engine.storage_registry", "storage-space registry is not supported"},
      {"capabilities version 2", decode_capability_registry(payload(kCapabilitiesFamily, std::string("\x00\x02kv", 4))),
       "failed_precondition.engine.capability_registry", "capability registry does not advertise KV support"},
      {"capabilities beyond kv", decode_capability_registry(payload(kCapabilitiesFamily, std::string("\x00\x01kvx", 5))),
       "failed_precondition.engine.capability_registry", "capability registry does not advertise KV support"},
      {"identity version 2", identity(encode_database_identity(2)), "failed_precondition.engine.layout_version",
       "database identity layout version is not supported"},
      // The end is checked before the version.
      {"identity version 2 and a byte", identity(payload(kIdentityFamily, std::string("\x00\x02\x00", 3))),
       "data_loss.engine.control_plane", "database identity row has trailing bytes"},
      {"local instance version 2", local(encode_local_instance_identity(2)), "failed_precondition.engine.layout_version",
       "local instance identity layout version is not supported"},
      {"migrations version 3", decode_migration_registry(payload(kMigrationsFamily, std::string("\x00\x03", 2))),
       "failed_precondition.engine.migration_registry", "migration registry is not supported"},
      {"migrations truncated", decode_migration_registry(payload(kMigrationsFamily, std::string("\x00", 1))),
       "data_loss.engine.control_plane", "control-plane row is truncated at migration registry version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The assertion has to come before the error is read, since calling error() on a result that
    // holds a value is undefined.
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().code(), c.code);
    EXPECT_EQ(c.result.error().message(), c.message);
  }
}

TEST(SpaceIndexCodec, EncodesInGivenOrderAndReadsOnlySortedUniqueSpaces) {
  // The input is already in byte order, where a name sorts before its own extensions: "a", "ab",
  // "b". The row then holds the count 00 03 and the three length-prefixed names.
  auto value = encode_space_index({"a", "ab", "b"});
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(text(*value), std::string("velmor.engine.space-index\x00\x01\x00\x03", 29) + name("a") + name("ab") +
                              name("b"));
  // The extra parentheses keep the commas inside the braces from splitting the macro arguments.
  EXPECT_EQ(decode_space_index(*value).value(), (std::vector<std::string>{"a", "ab", "b"}));

  struct Case {
    std::string fields;
    std::string_view message;
  };
  // Each field string starts with a two-byte count that matches the names after it, so the refusal
  // comes from the names or the leftover byte and not from a wrong count. Equal neighbours are
  // refused just like descending ones.
  const Case cases[] = {
      {std::string("\x00\x02", 2) + name("b") + name("a"), "space index entries must be sorted and unique"},
      {std::string("\x00\x02", 2) + name("a") + name("a"), "space index entries must be sorted and unique"},
      {std::string("\x00\x01", 2) + name("_system_"), "space index contains an invalid product space"},
      // trailing bytes are found before the order is judged
      {std::string("\x00\x02", 2) + name("b") + name("a") + "x", "space index row has trailing bytes"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_space_index(payload(kSpaceIndexFamily, c.fields));
    ASSERT_FALSE(decoded.has_value()) << c.message;
    EXPECT_EQ(decoded.error().message(), c.message);
  }
  // A bad name in a stored index is reported as data loss, while the encoder reports too many
  // names as an invalid argument of the caller.
  EXPECT_EQ(decode_space_index(payload(kSpaceIndexFamily, std::string("\x00\x01", 2) + name("_system_"))).error().code(),
            "data_loss.engine.space_catalog");
}

TEST(SpaceIndexCodec, AtMost65535Names) {
  // 65535 is the largest count that two bytes can hold; one more would wrap to 0. The names are
  // all equal, which the encoder accepts although the reader refuses duplicates, so keeping the
  // list sorted and unique is up to the caller.
  std::vector<std::string> names(65535, "s");
  EXPECT_TRUE(encode_space_index(names).has_value());
  names.push_back("s");
  auto refused = encode_space_index(names);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "invalid_argument.engine.space_catalog");
  EXPECT_EQ(refused.error().message(), "space catalog contains too many entries");
}

TEST(SpaceRecordCodec, DeletingFlagIsAnOptionalTrailingByte) {
  // A space that is not being deleted has no flag byte at all: the row ends with its name, and the
  // reader takes the missing byte as false.
  EXPECT_EQ(text(encode_space_record("default")),
            std::string("velmor.engine.space-record\x00\x01", 28) + name("default"));
  EXPECT_EQ(decode_space_record(encode_space_record("default")).value(), (SpaceRecord{"default", false}));
  EXPECT_EQ(decode_space_record(encode_deleting_space_record("docs")).value(), (SpaceRecord{"docs", true}));

  struct Case {
    std::string tail;
    std::string_view message;
  };
  // In the second tail the byte 01 is taken as the flag and the 00 after it is left over, so the
  // refusal is about trailing bytes and not about the flag.
  const Case cases[] = {
      {std::string("\x02", 1), "space record has an invalid deleting flag"},
      {std::string("\x01\x00", 2), "space record row has trailing bytes"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_space_record(payload(kSpaceRecordFamily, name("docs") + c.tail));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), c.message);
  }
  // The name check covers more than the reserved name itself: "_x" is refused as well.
  EXPECT_EQ(decode_space_record(payload(kSpaceRecordFamily, name("_x"))).error().message(),
            "space record contains an invalid product space");
}

TEST(ReservedSpaceCodec, OnlyTheSystemSpaceWithFlagZero) {
  // The second name has the same eight-byte length as the reserved one, and the third begins with
  // it, so neither a length check nor a prefix check would be enough. The explicit length of 1
  // keeps the zero flag byte, which a plain literal would turn into an empty string.
  const std::string cases[] = {
      name("_system_") + std::string("\x01", 1),
      name("_other__") + std::string("\x00", 1),
      name("_system_x") + std::string("\x00", 1),
  };
  for (const std::string& fields : cases) {
    auto decoded = decode_reserved_space_record(payload(kReservedSpaceFamily, fields));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().code(), "data_loss.engine.space_catalog");
    EXPECT_EQ(decoded.error().message(), "reserved system space facts are invalid");
  }
  // The facts in this row are valid and only one byte is left over, which has its own message.
  EXPECT_EQ(decode_reserved_space_record(payload(kReservedSpaceFamily, name("_system_") + std::string("\x00\x00", 2)))
                .error()
                .message(),
            "reserved space row has trailing bytes");
}

}  // namespace
}  // namespace velmor::engine
