// Branch names, branch identities and product space names: each rule's order
// of checks, its exact codes and messages, and the identities a name derives.

#include <gtest/gtest.h>

#include <string>

#include "engine/persistence/engine_storage_space.h"
#include "engine/validation/branch_identity.h"
#include "engine/validation/name_rules.h"
#include "engine/validation/names.h"

namespace velmor::engine {
namespace {

using namespace std::string_literals;

// Checks the rules that accept or refuse branch names, product spaces and graph node ids, and the
// identities derived from branch names. The two name rules run from tables of this type: an input
// with an empty code must be accepted unchanged, and any other must fail with the exact code and
// message. Many inputs break two rules at once, so the expected text also fixes which check comes
// first. The node id rule is tested by exhaustive loops instead, since its risk lies in the
// position of a byte.
struct Refusal {
  std::string label;
  std::string input;
  std::string code;     // empty: accepted
  std::string message;
};

constexpr const char* kBranchNameCode = "invalid_argument.engine.branch_name";
constexpr const char* kBranchReserved = "invalid_argument.engine.branch_name_reserved";

TEST(BranchNameRule, ChecksInOrderWithExactTexts) {
  // The rows pin this order: empty, whitespace-only, reserved, length, control bytes, alias of a
  // reserved identity. A tab among blanks is reported as whitespace although it is a control byte,
  // and U+0085 is whitespace when alone but a control byte between letters. Of the long names, 255
  // letters plus a tab make 256 bytes, so the length is reported and the tab is not. The `s`
  // suffix on the NUL row keeps the bytes after the NUL; a plain literal would be cut to `a`.
  const Refusal cases[] = {
      {"empty", "", kBranchNameCode, "branch name must not be empty"},
      {"blanks and tabs", " \t ", kBranchNameCode, "branch name must not be whitespace-only"},
      {"ideographic space", "\u3000", kBranchNameCode, "branch name must not be whitespace-only"},
      {"next line only", "\u0085", kBranchNameCode, "branch name must not be whitespace-only"},
      {"system", "_system_", kBranchReserved, "branch name is reserved for engine control data"},
      {"single underscore", "_", kBranchReserved, "branch name is reserved for engine control data"},
      // Reserved is checked before length and control bytes.
      {"reserved and long", "_" + std::string(300, 'a'), kBranchReserved,
       "branch name is reserved for engine control data"},
      {"256 bytes", std::string(256, 'b'), kBranchNameCode, "branch name is too long (256 bytes; the limit is 255)"},
      // Length before control bytes.
      {"long with tab", std::string(255, 'b') + "\t", kBranchNameCode, "branch name is too long (256 bytes; the limit is 255)"},
      {"tab between letters", "a\tb", kBranchNameCode, "branch name contains an unsupported control byte"},
      {"C1 next line between letters", "a\u0085b", kBranchNameCode, "branch name contains an unsupported control byte"},
      {"DEL", "a\x7f", kBranchNameCode, "branch name contains an unsupported control byte"},
      {"NUL", "a\0b"s, kBranchNameCode, "branch name contains an unsupported control byte"},
      {"zero uuid", "00000000-0000-0000-0000-000000000000", kBranchNameCode, "branch name aliases a reserved branch identity"},
      {"ones as 32 digits", "01010101010101010101010101010101", kBranchNameCode,
       "branch name aliases a reserved branch identity"},
      {"control id braced", "{f0f0f0f0-f0f0-f0f0-f0f0-f0f0f0f0f0f0}", kBranchNameCode,
       "branch name aliases a reserved branch identity"},
      {"control id upper-case urn", "urn:uuid:F0F0F0F0-F0F0-F0F0-F0F0-F0F0F0F0F0F0", kBranchNameCode,
       "branch name aliases a reserved branch identity"},
      {"default", "default", "", ""},
      {"255 bytes", std::string(255, 'b'), "", ""},
      {"leading and trailing blanks", " main ", "", ""},
      {"non-ASCII", "zweig-\u00e4", "", ""},
      {"a uuid that is not reserved", "12345678-1234-1234-1234-123456789abc", "", ""},
  };
  for (const auto& c : cases) {
    auto result = validate_branch_name(c.input);
    if (c.code.empty()) {
      EXPECT_TRUE(result.has_value()) << c.label << ": " << (result ? "" : result.error().message());
      // Parsing must hand the name back untouched: ` main ` keeps both blanks, so it is a
      // different name from `main`.
      EXPECT_EQ(parse_branch_name(c.input).value(), c.input) << c.label;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error().code(), c.code) << c.label;
    EXPECT_EQ(result.error().message(), c.message) << c.label;
    // The parsing entry point has to refuse with the same text as validation, so callers may use
    // either one.
    EXPECT_EQ(parse_branch_name(c.input).error().message(), c.message) << c.label;
  }
}

// The size details let a caller read the numbers without parsing the message. A name of 256 bytes
// is the smallest that is too long.
TEST(BranchNameRule, OnlyTheLengthRefusalCarriesDetails) {
  auto too_long = validate_branch_name(std::string(256, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().details(),
            (std::vector<ErrorDetail>{{"actual_bytes", "256"}, {"limit_bytes", "255"}}));
  EXPECT_TRUE(validate_branch_name("a\tb").error().details().empty());
}

TEST(BranchIdentity, DerivedFromTheName) {
  // `default` is a special case: its branch id is a fixed constant and its storage id is another
  // named constant. For `main`, further down, the storage id is simply the branch id.
  EXPECT_EQ(derive_branch_id("default"), kDefaultBranchId);
  EXPECT_EQ(storage_branch_id_for(derive_branch_id("default")), kDefaultStorageBranchId);

  // Version 5 UUIDs in the DNS namespace.
  EXPECT_EQ(derive_branch_id("python.org").to_string(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  // These literals pin the derivation. A change to the hashing or to the namespace would give
  // existing names new identities, and data stored under the old ones would no longer be found by
  // name.
  EXPECT_EQ(derive_branch_id("main").to_string(), "1f64c067-acf2-5034-a5d0-92d5764138ec");
  EXPECT_EQ(derive_branch_id("feature/x").to_string(), "3b1e0a20-caa9-5300-b431-22a9be0fc2ee");
  // Names are not case-folded before hashing, so two names differing only in case are two
  // branches.
  EXPECT_NE(derive_branch_id("Main"), derive_branch_id("main"));
  EXPECT_EQ(storage_branch_id_for(derive_branch_id("main")), derive_branch_id("main"));

  // Every accepted UUID spelling names the same identity.
  const std::string canonical = "a1b2c3d4-e5f6-4788-99aa-bbccddeeff00";
  // A name that is itself a UUID is used as the identity and is not hashed. The sample shows this:
  // its third group starts with 4, so a version 5 result would differ from it. Upper-case digits,
  // missing hyphens, braces and the `urn:uuid:` prefix all come back in the lower-case hyphenated
  // form.
  const std::string spellings[] = {
      canonical,
      "A1B2C3D4-E5F6-4788-99AA-BBCCDDEEFF00",
      "a1b2c3d4e5f6478899aabbccddeeff00",
      "{a1b2c3d4-e5f6-4788-99aa-bbccddeeff00}",
      "urn:uuid:a1b2c3d4-e5f6-4788-99aa-bbccddeeff00",
  };
  for (const auto& text : spellings) {
    EXPECT_EQ(derive_branch_id(text).to_string(), canonical) << text;
  }
  // Near-misses are ordinary names and get a version 5 identity.
  const std::string near_misses[] = {
      "a1b2c3d4-e5f6-4788-99aa-bbccddeeff0g",   // not hex
      "a1b2c3d4e-5f6-4788-99aa-bbccddeeff00",   // hyphen misplaced
      "(a1b2c3d4-e5f6-4788-99aa-bbccddeeff00)", // wrong brackets
      "URN:UUID:a1b2c3d4-e5f6-4788-99aa-bbccddeeff00",
      "a1b2c3d4e5f6478899aabbccddeeff0",        // 31 digits
  };
  for (const auto& text : near_misses) {
    EXPECT_EQ(parse_uuid_text(text), std::nullopt) << text;
    // The upper four bits of byte 6 hold the UUID version. In the sample above that byte is 0x47,
    // which would give 4, so a 5 proves that the text was hashed and not read as a UUID.
    EXPECT_EQ(derive_branch_id(text).bytes()[6] >> 4, 5) << text;
  }
}

TEST(BranchIdentity, ReservedIdentities) {
  EXPECT_TRUE(is_reserved_branch_identity(kDefaultBranchId));
  EXPECT_TRUE(is_reserved_branch_identity(kDefaultStorageBranchId));
  EXPECT_TRUE(is_reserved_branch_identity(kControlBranchId));
  EXPECT_FALSE(is_reserved_branch_identity(derive_branch_id("main")));
  // `default` derives a reserved identity and is still no alias, because it is the rightful name
  // for it. An alias is a UUID spelling that would reach a reserved branch under another name.
  EXPECT_FALSE(branch_name_aliases_reserved_id("default"));
  EXPECT_FALSE(branch_name_aliases_reserved_id("main"));
  EXPECT_TRUE(branch_name_aliases_reserved_id("00000000000000000000000000000000"));
  EXPECT_TRUE(branch_name_aliases_reserved_id("01010101-0101-0101-0101-010101010101"));
}

constexpr const char* kSpaceNameCode = "invalid_argument.engine.product_space";
constexpr const char* kSpaceReserved = "invalid_argument.engine.product_space_reserved";

TEST(ProductSpaceRule, ChecksInOrderWithExactTexts) {
  // The order here is empty, reserved, length, control bytes. The long reserved row is 1 + 69999 =
  // 70000 bytes, the same size as the row after it, so only the leading underscore explains the
  // different refusal. This rule is looser than the one for branch names: tab, carriage return and
  // blanks alone are accepted, while line feed and NUL are refused.
  const Refusal cases[] = {
      {"empty", "", kSpaceNameCode, "product space must not be empty"},
      {"system", "_system_", kSpaceReserved, "product space is reserved for engine control data"},
      {"_x", "_x", kSpaceReserved, "product space is reserved for engine control data"},
      {"_", "_", kSpaceReserved, "product space is reserved for engine control data"},
      // The reserved check comes before the length check.
      {"reserved and too long", "_" + std::string(69999, 's'), kSpaceReserved,
       "product space is reserved for engine control data"},
      {"70000 bytes", std::string(70000, 's'), kSpaceNameCode, "product space is too long (70000 bytes; the limit is 65535)"},
      {"65536 bytes", std::string(65536, 's'), kSpaceNameCode, "product space is too long (65536 bytes; the limit is 65535)"},
      {"line feed", "a\nb", kSpaceNameCode, "product space contains an unsupported control byte"},
      {"NUL", "a\0b"s, kSpaceNameCode, "product space contains an unsupported control byte"},
      {"system_", "system_", "", ""},
      {"65535 bytes", std::string(65535, 's'), "", ""},
      {"tab", "a\tb", "", ""},
      {"carriage return", "a\rb", "", ""},
      {"blanks only", "   ", "", ""},
  };
  for (const auto& c : cases) {
    // Both variants run on each input so that they cannot drift apart: they must accept the same
    // spaces, return the same text and refuse with the same message.
    auto borrowed = validate_product_space(c.input);
    auto owned = validate_product_space_owned(c.input);
    if (c.code.empty()) {
      ASSERT_TRUE(borrowed.has_value()) << c.label;
      EXPECT_EQ(*borrowed, c.input) << c.label;
      EXPECT_EQ(owned.value(), c.input) << c.label;
      continue;
    }
    ASSERT_FALSE(borrowed.has_value()) << c.label;
    EXPECT_EQ(borrowed.error().code(), c.code) << c.label;
    EXPECT_EQ(borrowed.error().message(), c.message) << c.label;
    ASSERT_FALSE(owned.has_value()) << c.label;
    EXPECT_EQ(owned.error().message(), c.message) << c.label;
  }
  // One byte over the limit, the nearest refused length to the 65535 bytes accepted in the table.
  auto too_long = validate_product_space(std::string(65536, 's'));
  EXPECT_EQ(too_long.error().details(),
            (std::vector<ErrorDetail>{{"actual_bytes", "65536"}, {"limit_bytes", "65535"}}));
  EXPECT_EQ(too_long.error().error_class(), ErrorClass::InvalidArgument);
}

// Graph ids are read a word at a time: a control byte or DEL at any place of
// any word (or of the short tail), and a text of spaces of any length, are
// refused as a byte-by-byte reading refuses them; printable bytes anywhere
// are accepted.
TEST(GraphNodeIdRule, EveryByteAtEveryPlaceOfShortAndLongIds) {
  // Lengths 1 to 20 give 210 positions in total; with 128 byte values and two fills that is 53760
  // ids. Going through consecutive lengths moves the end of the id across word boundaries, where a
  // word-wise reader changes over to its tail handling.
  for (std::size_t size = 1; size <= 20; ++size) {
    const std::string spaces(size, ' ');
    auto blank = node_id_rule(spaces);
    ASSERT_FALSE(blank.has_value()) << size;
    // An id made of spaces gets the same message as an empty one, so callers cannot tell the two
    // apart.
    EXPECT_EQ(blank.error().message(), "graph node id must not be empty") << size;
    for (std::size_t at = 0; at < size; ++at) {
      // Stops below 0x80, so the loops cover ASCII only and say nothing about the bytes of
      // multi-byte characters.
      for (int byte = 0; byte < 0x80; ++byte) {
        // The letter fill makes the tested byte the only possible reason for a refusal. The space
        // fill makes it the only byte that could keep the id from being blank, which tests the
        // blank check at the same positions.
        for (const char fill : {'a', ' '}) {
          std::string id(size, fill);
          id[at] = static_cast<char>(byte);
          auto checked = node_id_rule(id);
          const bool printable = byte >= 0x20 && byte <= 0x7e;
          // Worked out after the byte is placed, because a space is itself printable. For size 3
          // and a space fill, placing `A` in the middle gives an accepted id, while placing a
          // space leaves three spaces, which must be refused.
          const bool spaces_only = id.find_first_not_of(' ') == std::string::npos;
          if (printable) {
            EXPECT_EQ(checked.has_value(), !spaces_only) << size << " " << at << " " << byte;
          } else {
            // Among spaces (or alone), a blank control byte (a tab) makes a
            // blank id.
            ASSERT_FALSE(checked.has_value()) << size << " " << at << " " << byte;
            // At size 1 the tested byte overwrites the only letter, so a tab would stand alone and
            // count as blank instead of as a control byte. The exact message is therefore checked
            // only when at least one `a` remains.
            if (fill == 'a' && size > 1) {
              EXPECT_EQ(checked.error().message(), "graph node id contains an unsupported control byte")
                  << size << " " << at << " " << byte;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmor::engine
