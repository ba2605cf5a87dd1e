#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "storage/keys/byte_order.h"
#include "storage/keys/escaped_user_key.h"
#include "storage/keys/internal_key.h"
#include "storage/keys/physical_key.h"

namespace velmor::storage {
namespace {

BranchId id(std::uint8_t n) {
  BranchId::Bytes b{};
  b.fill(n);
  return BranchId(b);
}

PhysicalKey key(std::string_view space, Bytes user, std::uint8_t storage = 0x20) {
  return *new_physical_key(id(7), space, storage, user);
}

TEST(PhysicalKeyEncoding, EscapesZeroBytesAndRoundTrips) {
  const Bytes empty = encode_physical_key(key("api", {}));
  ASSERT_EQ(empty.size(), 16u + 3 + 1 + 1 + 2);
  EXPECT_EQ((Bytes{empty.end() - 3, empty.end()}), (Bytes{0x20, 0x00, 0x00}));

  const Bytes zero = encode_physical_key(key("api", {0x00}));
  EXPECT_EQ((Bytes{zero.end() - 5, zero.end()}), (Bytes{0x20, 0x00, 0x01, 0x00, 0x00}));

  // Keys with many zeros (big-endian numbers) are escaped by another road
  // than keys with a separator or two; both must give the same form.
  const Bytes dense = encode_physical_key(key("api", {0x00, 'a', 0x00, 0x00, 0x07, 0x00}));
  EXPECT_EQ((Bytes{dense.end() - 12, dense.end()}),
            (Bytes{0x00, 0x01, 'a', 0x00, 0x01, 0x00, 0x01, 0x07, 0x00, 0x01, 0x00, 0x00}));
  for (const Bytes& user : {Bytes{}, Bytes{0x00}, Bytes{'a', 0x00, 'b'}, Bytes{0xff, 0x00, 0x00, 0x01},
                            Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2a}, Bytes{'e', 0x00, 0x00, 0x00, 'x', 0x00}}) {
    const PhysicalKey k = key("default", user);
    const Bytes encoded = encode_physical_key(k);
    EXPECT_EQ(encoded.size(), encoded_physical_key_size(k));
    auto back = decode_physical_key(encoded);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, k);
    // The escaped user key on its own (bulk writers put it after a shared
    // head) is the same bytes the whole encoding holds between head and end.
    Bytes escaped{0xee};
    append_escaped_user_key(user, escaped);
    ASSERT_EQ(escaped.size(), 1 + escaped_user_key_size(user));
    EXPECT_EQ((Bytes{escaped.begin() + 1, escaped.end()}),
              (Bytes{encoded.begin() + 16 + 7 + 2, encoded.end() - 2}));
  }
}

// Keys are escaped a word at a time; a zero byte in any place of a word, a
// word that ends exactly at the key's end, and bytes whose high bit is set
// (which a loose zero-byte test takes for zeros) must all give the escaped
// form a byte-by-byte escape gives.
TEST(PhysicalKeyEncoding, EscapesEveryZeroWhereverItLiesInAWord) {
  const auto escaped_bytewise = [](const Bytes& user) {
    Bytes out;
    for (const std::uint8_t b : user) {
      out.push_back(b);
      if (b == 0x00) out.push_back(0x01);
    }
    return out;
  };
  std::vector<Bytes> users;
  for (std::size_t size = 1; size <= 25; ++size) {
    for (const std::uint8_t fill : {std::uint8_t{'x'}, std::uint8_t{0x80}, std::uint8_t{0xff}, std::uint8_t{0x01}}) {
      users.push_back(Bytes(size, fill));
      for (std::size_t at = 0; at < size; ++at) {
        Bytes user(size, fill);
        user[at] = 0x00;
        users.push_back(user);
      }
    }
    users.push_back(Bytes(size, 0x00));
  }
  // Two and three zeros in one word, with a whole word after it or not.
  for (std::size_t size = 15; size <= 25; ++size) {
    for (std::size_t a = 0; a < size; ++a) {
      for (std::size_t b = a + 1; b < size; ++b) {
        Bytes user(size, 'y');
        user[a] = 0x00;
        user[b] = 0x00;
        users.push_back(user);
        if (b + 1 < size) {
          user[b + 1] = 0x00;
          users.push_back(user);
        }
      }
    }
  }
  // Big-endian numbers, as event and sequence keys hold them.
  for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{0x0100}, std::uint64_t{0x8000'0080}}) {
    Bytes user{'s', 'e', 'q', '/'};
    append_u64_be(user, n);
    append_u64_be(user, n << 8);
    users.push_back(user);
  }
  for (const Bytes& user : users) {
    SCOPED_TRACE(::testing::PrintToString(user));
    const Bytes expected = escaped_bytewise(user);
    EXPECT_EQ(escaped_user_key_size(user), expected.size());
    Bytes escaped{0xee};
    append_escaped_user_key(user, escaped);
    EXPECT_EQ((Bytes{escaped.begin() + 1, escaped.end()}), expected);
    // Written in place, nothing past the escaped key is touched.
    Bytes placed(expected.size() + 16, 0xee);
    const std::uint8_t* end = write_escaped_user_key_uncounted(user, placed.data());
    EXPECT_EQ(end, placed.data() + expected.size());
    EXPECT_EQ((Bytes{placed.begin(), placed.begin() + static_cast<std::ptrdiff_t>(expected.size())}), expected);
    EXPECT_EQ((Bytes{placed.begin() + static_cast<std::ptrdiff_t>(expected.size()), placed.end()}), Bytes(16, 0xee));
    const PhysicalKey k = key("api", user);
    const Bytes encoded = encode_physical_key(k);
    ASSERT_EQ(encoded.size(), encoded_physical_key_size(k));
    EXPECT_EQ((Bytes{encoded.begin() + 16 + 3 + 2, encoded.end() - 2}), expected);
    auto back = decode_physical_key(encoded);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, k);
  }
}

TEST(PhysicalKeyEncoding, ByteOrderFollowsSpaceThenUserKey) {
  // "a" < "a\0" < "a\1" for one space; every key of "ab" before every key of "abc".
  const Bytes a = encode_physical_key(key("api", {'a'}));
  const Bytes a0 = encode_physical_key(key("api", {'a', 0x00}));
  const Bytes a1 = encode_physical_key(key("api", {'a', 0x01}));
  EXPECT_TRUE(bytes_less(a, a0));
  EXPECT_TRUE(bytes_less(a0, a1));
  EXPECT_TRUE(bytes_less(encode_physical_key(key("ab", {0xff, 0xff})), encode_physical_key(key("abc", {}))));
  // Versions of one key: newer first; 0 and max give all-0xFF and all-0x00 suffixes.
  const PhysicalKey k = key("api", {'k'});
  EXPECT_TRUE(bytes_less(encode_internal_key(k, 7), encode_internal_key(k, 5)));
  const Bytes v0 = encode_internal_key(k, 0);
  const Bytes vmax = encode_internal_key(k, UINT64_MAX);
  EXPECT_EQ((Bytes{v0.end() - 8, v0.end()}), Bytes(8, 0xff));
  EXPECT_EQ((Bytes{vmax.end() - 8, vmax.end()}), Bytes(8, 0x00));
}

TEST(PhysicalKeyDecoding, RefusesMalformedInput) {
  Bytes base(16, 0x07);
  // 16 bytes + 0x00 0x00: storage space 0 is reported before the empty space name.
  Bytes empty_space = base;
  empty_space.insert(empty_space.end(), {0x00, 0x00, 0x00, 0x00});
  EXPECT_TRUE(decode_physical_key(empty_space).error().get_if<StorageFormatError::InvalidStorageSpaceId>());
  EXPECT_TRUE(decode_physical_key(Bytes(15, 1)).error().get_if<StorageFormatError::InsufficientBytes>());
  EXPECT_TRUE(decode_physical_key(base).error().get_if<StorageFormatError::MissingTerminator>());

  Bytes trailing = encode_physical_key(key("api", {'x'}));
  trailing.push_back(0x05);
  auto t = decode_physical_key(trailing);
  ASSERT_TRUE(t.error().get_if<StorageFormatError::TrailingData>());
  EXPECT_EQ(t.error().get_if<StorageFormatError::TrailingData>()->remaining, 1u);

  // A user key cut short: inside a plain run, after its lone zero byte, and
  // after an escaped zero.
  for (const Bytes& user : {Bytes{'x', 'y'}, Bytes{'x', 0x00, 'y'}}) {
    const Bytes whole = encode_physical_key(key("api", user));
    for (std::size_t cut : {1u, 2u, 3u}) {
      const Bytes cut_short(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut));
      EXPECT_TRUE(decode_physical_key(cut_short).error().get_if<StorageFormatError::MissingTerminator>()) << cut;
    }
  }

  Bytes bad_escape = encode_physical_key(key("api", {'x'}));
  bad_escape[bad_escape.size() - 1] = 0x02;  // 0x00 0x02
  EXPECT_TRUE(decode_physical_key(bad_escape).error().get_if<StorageFormatError::InvalidEscape>());

  Bytes empty_named = base;
  empty_named.insert(empty_named.end(), {0x00, 0x20, 0x00, 0x00});
  auto e = decode_physical_key(empty_named);
  ASSERT_TRUE(e.error().get_if<StorageFormatError::InvalidSpace>());
  EXPECT_EQ(e.error().get_if<StorageFormatError::InvalidSpace>()->reason.view(), "is empty");
}

TEST(PhysicalKeyDecoding, UserPartViewAgreesWithTheFullDecoder) {
  // Keys the decoder takes (user keys plain, empty, or with zero bytes to
  // unescape anywhere) and keys it refuses (each fault of the test above):
  // the view takes exactly the same, with the same storage space and user
  // key, viewed in place unless it holds an escaped byte.
  std::vector<Bytes> keys;
  std::vector<Bytes> users = {Bytes{'x', 'y'}, Bytes{}, Bytes{0x00}, Bytes{0x00, 'a'}, Bytes{'a', 0x00},
                              Bytes{'a', 0x00, 0x00, 'b'}, Bytes{0xff, 0x01}, Bytes(300, 'k')};
  // Keys unescaped a word at a time: a zero at each place of long keys, and
  // zeros every few bytes (as text components' lengths put them).
  // Past 64 bytes a key's zero bytes are looked for another way.
  for (const std::size_t size : {9u, 16u, 17u, 23u, 24u, 31u, 44u, 70u}) {
    for (std::size_t at = 0; at < size; ++at) {
      Bytes user(size, 0x80);
      user[at] = 0x00;
      users.push_back(user);
      for (std::size_t next = at; next < size; next += 5) user[next] = 0x00;
      users.push_back(user);
    }
  }
  for (const Bytes& user : users) {
    const Bytes whole = encode_physical_key(key("api", user, 0x31));
    keys.push_back(whole);
    for (std::size_t cut : {1u, 2u, 3u}) keys.emplace_back(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(std::min(cut, whole.size())));
    Bytes trailing = whole;
    trailing.push_back(0x05);
    keys.push_back(trailing);
    Bytes bad_escape = whole;
    bad_escape[bad_escape.size() - 1] = 0x02;
    keys.push_back(bad_escape);
    // Each escape of the key broken in turn, and the key cut just after it.
    for (std::size_t i = 18 + 3; i + 2 < whole.size(); ++i) {
      if (whole[i] != 0x00 || whole[i + 1] != 0x01) continue;
      Bytes broken = whole;
      broken[i + 1] = 0x02;
      keys.push_back(broken);
      keys.emplace_back(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(i + 2));
    }
  }
  Bytes base(16, 0x07);
  keys.push_back(base);
  keys.push_back(Bytes(15, 1));
  keys.push_back(Bytes{});
  for (const Bytes& tail : {Bytes{0x00, 0x00, 0x00, 0x00}, Bytes{0x00, 0x20, 0x00, 0x00}, Bytes{'a', 0x00, 0x00},
                            Bytes{'a', 0x00, 0x20, 0x00, 0x00}, Bytes{0xc3, 0x28, 0x00, 0x20, 'k', 0x00, 0x00}}) {
    Bytes k = base;
    k.insert(k.end(), tail.begin(), tail.end());
    keys.push_back(k);
  }
  Bytes scratch;
  const Bytes plain = encode_physical_key(key("api", {'x'}, 0x31));
  const Bytes head(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(*checked_physical_key_head(plain)));
  // A scan's walk checks a key's head only where it differs from the last
  // key it took: the keys in this order, and each after a key it took with
  // the head most of them share, answer as the view does.
  PhysicalKeyUserParts walk;
  for (const Bytes& bytes : keys) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    auto decoded = decode_physical_key(bytes);
    PhysicalKeyUserParts primed;
    {
      std::uint8_t space = 0;
      BytesView user;
      ASSERT_TRUE(primed.view(plain, space, user));
    }
    for (PhysicalKeyUserParts* parts : {&walk, &primed}) {
      std::uint8_t space = 0;
      BytesView user;
      ASSERT_EQ(parts->view(bytes, space, user), decoded.has_value());
      if (!decoded) continue;
      EXPECT_EQ(space, decoded->storage_space);
      EXPECT_TRUE(bytes_equal(user, decoded->user_key));
    }
    // The checks a table read makes of each key in place take what the
    // decoder takes: the whole key's, and the user key's after a head
    // already checked.
    EXPECT_EQ(check_physical_key_bytes(bytes).has_value(), decoded.has_value());
    if (bytes.size() > head.size() && bytes_start_with(bytes, head)) {
      EXPECT_EQ(physical_key_passes_after_head(bytes, head.size()), decoded.has_value());
    }
    std::uint8_t storage_space = 0;
    BytesView user_key;
    const bool viewed = view_physical_key_user_part(bytes, storage_space, user_key, scratch);
    ASSERT_EQ(viewed, decoded.has_value());
    if (!viewed) continue;
    EXPECT_EQ(storage_space, decoded->storage_space);
    EXPECT_TRUE(bytes_equal(user_key, decoded->user_key));
    const bool escaped = std::find(decoded->user_key.begin(), decoded->user_key.end(), 0x00) != decoded->user_key.end();
    const bool in_place = user_key.data() >= bytes.data() && user_key.data() + user_key.size() <= bytes.data() + bytes.size();
    EXPECT_EQ(in_place, !escaped);
  }
}

TEST(PhysicalKeyDecoding, UserPartViewComparesEveryByteOfTheHeadItKept) {
  // A walk takes a key's head as checked when it matches the last head it
  // took. Heads of a few words (a short space, one past two words, one of
  // several words) with one byte changed at each place, to a zero (which
  // moves the space's end) or to another byte: each key answers as the
  // decoder does, never as the head the walk kept.
  for (const std::string_view space : {"api", "documents.v2", "a-space-name-of-many-words"}) {
    for (const Bytes& user : {Bytes{'k', 'e', 'y'}, Bytes{'x', 0x00, 'y'}}) {
      const Bytes whole = encode_physical_key(key(space, user, 0x31));
      const std::size_t head = *checked_physical_key_head(whole);
      for (std::size_t at = 0; at < head; ++at) {
        for (const std::uint8_t to : {std::uint8_t{0x00}, static_cast<std::uint8_t>(whole[at] ^ 0x01)}) {
          Bytes changed = whole;
          changed[at] = to;
          SCOPED_TRACE(::testing::Message() << space << " byte " << at << " to " << int{to});
          PhysicalKeyUserParts parts;
          std::uint8_t space_id = 0;
          BytesView viewed;
          ASSERT_TRUE(parts.view(whole, space_id, viewed));
          auto decoded = decode_physical_key(changed);
          ASSERT_EQ(parts.view(changed, space_id, viewed), decoded.has_value());
          if (!decoded) continue;
          EXPECT_EQ(space_id, decoded->storage_space);
          EXPECT_TRUE(bytes_equal(viewed, decoded->user_key));
        }
      }
    }
  }
}

TEST(PhysicalKeyDecoding, UserPartViewAfterAKeptEscapedStartAgreesWithTheDecoder) {
  // Row keys of one family share an escaped start (a tag, then a length
  // whose high byte is 0x00): a walk keeps it from the last key it
  // unescaped and copies only what follows. Each key below is viewed right
  // after one whose start was kept, and must answer as the decoder does:
  // ids of other lengths, an id holding a 0x00 of its own or ending in one,
  // starts one byte off (in a byte of the start, in its escape, or shorter
  // or longer), keys cut or damaged after the start, and a start taken in
  // place of the next key's start from a key without escapes.
  const Bytes start{0x01, 0x05, 0x00, 0x07, 'd', 'e', 'f', 'a', 'u', 'l', 't'};
  // The id's '~' stands for a 0x00.
  const auto user = [&](std::string_view id, const Bytes& head) {
    Bytes u = head;
    for (const char c : id) u.push_back(c == '~' ? std::uint8_t{0x00} : static_cast<std::uint8_t>(c));
    return u;
  };
  const Bytes base = encode_physical_key(key("api", user("doc-00000000", start)));
  std::vector<Bytes> keys;
  for (std::string_view id : {"doc-00000001", "d", "", "doc-0000000000000000000000000000000000000009", "x~y",
                              "doc-00000002"}) {
    keys.push_back(encode_physical_key(key("api", user(id, start))));
  }
  keys.push_back(encode_physical_key(key("api", user("id", Bytes{0x01, 0x05, 0x00}))));
  keys.push_back(encode_physical_key(key("api", user("id", Bytes{0x01, 0x05, 0x00, 0x00, 0x07}))));
  keys.push_back(encode_physical_key(key("api", user("id", Bytes{0x01, 0x06, 0x00, 0x07}))));
  keys.push_back(encode_physical_key(key("api", user("id", Bytes{0x01, 0x05, 0x01, 0x07}))));
  keys.push_back(encode_physical_key(key("api", Bytes{'p', 'l', 'a', 'i', 'n'})));
  keys.push_back(encode_physical_key(key("api", user("tail~", start))));
  {
    Bytes u = user("tail", start);
    u.push_back(0x00);
    keys.push_back(encode_physical_key(key("api", u)));
  }
  // The base key damaged past its start: cut, terminator broken, trailing
  // bytes, an escape left open.
  const std::size_t after_start = base.size() - 2 - std::string_view("doc-00000000").size();
  for (std::size_t cut : {1u, 2u, 3u, 12u, 14u}) {
    keys.emplace_back(base.begin(), base.end() - static_cast<std::ptrdiff_t>(cut));
  }
  for (const Bytes& change : {Bytes{0x00, 0x01}, Bytes{0x00, 0x02}, Bytes{0x00}, Bytes{0x00, 0x00, 0x00},
                              Bytes{0x00, 0x00, 'z'}, Bytes{'z', 0x00, 0x00, 0x00, 0x00}}) {
    Bytes changed(base.begin(), base.end() - 2);
    changed.insert(changed.end(), change.begin(), change.end());
    keys.push_back(changed);
  }
  {
    Bytes early = base;
    early[after_start + 3] = 0x00;
    keys.push_back(early);
  }
  for (const Bytes& bytes : keys) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    const auto decoded = decode_physical_key(bytes);
    PhysicalKeyUserParts parts;
    std::uint8_t space = 0;
    BytesView viewed;
    ASSERT_TRUE(parts.view(base, space, viewed));
    ASSERT_TRUE(bytes_equal(viewed, user("doc-00000000", start)));
    // Twice: the second view runs after a start the first may have kept.
    for (int round = 0; round < 2; ++round) {
      ASSERT_EQ(parts.view(bytes, space, viewed), decoded.has_value());
      if (!decoded) break;
      EXPECT_EQ(space, decoded->storage_space);
      EXPECT_TRUE(bytes_equal(viewed, decoded->user_key));
    }
    // And the base again after it: what it kept does not spoil the base.
    ASSERT_TRUE(parts.view(base, space, viewed));
    EXPECT_TRUE(bytes_equal(viewed, user("doc-00000000", start)));
  }
}

TEST(InternalKeyDecoding, ChecksLengthAndCanonicalForm) {
  auto short_key = decode_internal_key(Bytes(27, 0x01));
  ASSERT_TRUE(short_key.error().get_if<StorageFormatError::InsufficientBytes>());
  EXPECT_EQ(short_key.error().get_if<StorageFormatError::InsufficientBytes>()->needed, 28u);

  const PhysicalKey k = key("timeline", {'z', 0x00});
  auto parts = decode_internal_key(encode_internal_key(k, 42));
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->key, k);
  EXPECT_EQ(parts->commit_version, 42u);
  // The version is stored inverted and big-endian, so newer versions of a
  // key sort first: its exact bytes, not only a round trip.
  const InternalKey versioned = encode_internal_key(k, 0x0102030405060708ull);
  EXPECT_EQ((Bytes{versioned.end() - 8, versioned.end()}), (Bytes{0xfe, 0xfd, 0xfc, 0xfb, 0xfa, 0xf9, 0xf8, 0xf7}));
  EXPECT_EQ(internal_key_commit_version(versioned), 0x0102030405060708ull);
  EXPECT_LT(compare_bytes(encode_internal_key(k, 0x200), encode_internal_key(k, 0x1ff)), 0);
  EXPECT_EQ(internal_key_physical_part(Bytes(8, 1)).size(), 0u);
  EXPECT_FALSE(new_physical_key(id(1), std::string_view("a\0b", 3), 0x20, {}).has_value());
}

}  // namespace
}  // namespace velmor::storage
