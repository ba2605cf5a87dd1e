// The control-plane payload frame and its field readers: what a damaged or
// foreign row value reads as, and the exact failure texts.

#include <gtest/gtest.h>

#include <string>

#include "engine/codec/control_payload.h"
#include "stored_bytes.h"

namespace velmor::engine {
namespace {

// Builds small payloads by hand and reads them back field by field, to pin the frame and the
// wording of each failure. A reader comes from open_control_payload, which checks the family id,
// the zero byte and the version before it hands out fields. Fields are then read in the order they
// were written, and finish_control_payload confirms that nothing is left over. The label given to
// a read call becomes part of its error text, so the labels matter to the tests.
storage::Bytes frame(std::string_view family, std::string_view fields = {}) {
  storage::Bytes out = begin_control_payload(family);
  out.insert(out.end(), fields.begin(), fields.end());
  return out;
}

// Also requires that the error carries no details, hints or source, so extra context added to
// these errors would fail the tests that use this helper.
void expect_payload_error(const EngineError& error, std::string_view code, std::string_view message) {
  EXPECT_EQ(error.code(), code);
  EXPECT_EQ(error.message(), message);
  EXPECT_TRUE(error.details().empty());
  EXPECT_TRUE(error.hints().empty());
  EXPECT_EQ(error.source(), nullptr);
}

TEST(ControlPayloadFrame, BadFramesAreUnknownFamiliesAndWrongVersionsArePreconditions) {
  // Copied into a string so that the cases can append raw bytes to it with +.
  const std::string family(kIdentityFamily);
  struct Case {
    storage::Bytes value;
    std::string_view code;
    std::string_view message;
  };
  // The zero byte after the id ends the family, so a shorter id cannot pass for a longer one. The
  // family is settled before the version is looked at. A wrong version is a failed precondition
  // and not data loss, and versions 0 and 2 are refused alike.
  const Case cases[] = {
      {{}, "data_loss.engine.control_plane", "control-plane row has an unknown payload family"},
      {bytes(family), "data_loss.engine.control_plane", "control-plane row has an unknown payload family"},
      // version byte right after the id: the 0x00 is missing, so the family is unknown
      {bytes(family + "\x01\x01"), "data_loss.engine.control_plane", "control-plane row has an unknown payload family"},
      // another family whose id is a prefix of ours
      {frame("velmor.engine.identit"), "data_loss.engine.control_plane",
       "control-plane row has an unknown payload family"},
      {bytes(family + std::string("\x00\x02", 2)), "failed_precondition.engine.control_payload_version",
       "control-plane row payload version is not supported"},
      {bytes(family + std::string("\x00\x00", 2)), "failed_precondition.engine.control_payload_version",
       "control-plane row payload version is not supported"},
  };
  for (const Case& c : cases) {
    auto reader = open_control_payload(c.value, kIdentityFamily);
    ASSERT_FALSE(reader.has_value());
    expect_payload_error(reader.error(), c.code, c.message);
  }
}

TEST(ControlPayloadFrame, BareFrameOpensAndItsFirstFieldIsTruncated) {
  const storage::Bytes value = frame(kIdentityFamily);
  // The two extra bytes are the zero byte and the version.
  ASSERT_EQ(value.size(), kIdentityFamily.size() + 2);
  auto reader = open_control_payload(value, kIdentityFamily);
  ASSERT_TRUE(reader.has_value());
  // An empty body is no error at the frame level. It shows up when the first field is read, with
  // that field's label in the text.
  EXPECT_FALSE(control_payload_has_more(*reader));
  auto version = read_control_u16(*reader, "database identity layout version");
  ASSERT_FALSE(version.has_value());
  expect_payload_error(version.error(), "data_loss.engine.control_plane",
               "control-plane row is truncated at database identity layout version");
}

TEST(ControlPayloadFields, TruncationNamesTheFieldThatRanShortAndConsumesNothing) {
  // Seven bytes are one short of the eight a u64 needs, but enough for a u16.
  const storage::Bytes value = frame(kIdentityFamily, std::string(7, '\x01'));
  auto reader = open_control_payload(value, kIdentityFamily);
  ASSERT_TRUE(reader.has_value());
  auto wide = read_control_u64(*reader, "branch generation");
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().message(), "control-plane row is truncated at branch generation");
  // The position counts from the first field, not from the start of the row, and a failed read
  // leaves it where it was. That is what lets the next read take two bytes of 0x01 and return
  // 0x0101.
  EXPECT_EQ(reader->position(), 0u);
  // The seven bytes are still there for a narrower field.
  EXPECT_EQ(read_control_u16(*reader, "x").value(), 0x0101);
}

TEST(ControlPayloadFields, IntegersAreBigEndianAndOptionalsCarryAFlag) {
  storage::Bytes out = begin_control_payload(kIdentityFamily);
  put_control_u16(out, 0x0102);
  put_control_u64(out, 0x0102030405060708ULL);
  // An absent optional takes one byte, the flag 0. A present one takes nine, the flag 1 and the
  // eight-byte value.
  put_control_optional_u64(out, std::nullopt);
  put_control_optional_u64(out, 9);
  // Skips the frame so that the comparison covers the fields alone, 20 bytes in total.
  const std::string fields(out.begin() + static_cast<long>(kIdentityFamily.size()) + 2, out.end());
  EXPECT_EQ(fields, std::string("\x01\x02"
                                "\x01\x02\x03\x04\x05\x06\x07\x08"
                                "\x00"
                                "\x01\x00\x00\x00\x00\x00\x00\x00\x09",
                                2 + 8 + 1 + 9));

  auto reader = open_control_payload(out, kIdentityFamily).value();
  EXPECT_EQ(read_control_u16(reader, "a").value(), 0x0102);
  EXPECT_EQ(read_control_u64(reader, "b").value(), 0x0102030405060708ULL);
  EXPECT_EQ(read_control_optional_u64(reader, "c").value(), std::nullopt);
  EXPECT_EQ(read_control_optional_u64(reader, "d").value(), std::optional<std::uint64_t>(9));
  // Succeeds because the four reads used up the 20 bytes. A field left unread would be reported as
  // trailing bytes.
  EXPECT_TRUE(finish_control_payload(reader, "database identity").has_value());
}

TEST(ControlPayloadFields, InvalidOptionalFlagNamesItsLabel) {
  // Only 0 and 1 are written as flags, so 2 must be refused and not be taken as "present".
  const storage::Bytes value = frame(kIdentityFamily, std::string("\x02", 1));
  auto reader = open_control_payload(value, kIdentityFamily).value();
  auto optional = read_control_optional_u64(reader, "fork timestamp");
  ASSERT_FALSE(optional.has_value());
  expect_payload_error(optional.error(), "data_loss.engine.control_plane",
               "control-plane row has an invalid optional fork timestamp flag");
}

TEST(ControlPayloadFields, NamesAreLengthPrefixedUtf8) {
  {
    const storage::Bytes value = frame(kIdentityFamily, std::string("\x00\x00", 2));
    auto reader = open_control_payload(value, kIdentityFamily).value();
    // An empty name is a valid field here. Whether a branch may be called that is decided later by
    // the branch name rule.
    EXPECT_EQ(read_control_name(reader, "n").value(), "");
  }
  {
    // The length is right, but 0xC3 opens a two-byte character and 0x28 is no continuation byte.
    // The error has its own code and does not mention the label.
    const storage::Bytes value = frame(kIdentityFamily, std::string("\x00\x02\xC3\x28", 4));
    auto reader = open_control_payload(value, kIdentityFamily).value();
    auto name = read_control_name(reader, "n");
    ASSERT_FALSE(name.has_value());
    expect_payload_error(name.error(), "data_loss.engine.control_name", "control-plane name is not UTF-8");
  }
  {
    // the length promises more than is there
    const storage::Bytes value = frame(kIdentityFamily, std::string("\x00\x05" "abc", 5));
    auto reader = open_control_payload(value, kIdentityFamily).value();
    // Five bytes are promised and three are there. The text uses the label of the name and does
    // not say whether the length or the letters ran short.
    EXPECT_EQ(read_control_name(reader, "space index").error().message(),
              "control-plane row is truncated at space index");
  }
}

TEST(ControlPayloadFields, TrailingBytesNameThePayload) {
  const storage::Bytes value = frame(kIdentityFamily, std::string("\x00\x01\x00", 3));
  auto reader = open_control_payload(value, kIdentityFamily).value();
  // Takes two of the three bytes and leaves one for the final check.
  ASSERT_TRUE(read_control_u16(reader, "v").has_value());
  auto end = finish_control_payload(reader, "database identity");
  ASSERT_FALSE(end.has_value());
  // The payload name opens this text, unlike the other errors, which open with "control-plane
  // row".
  expect_payload_error(end.error(), "data_loss.engine.control_plane", "database identity row has trailing bytes");
}

}  // namespace
}  // namespace velmor::engine
