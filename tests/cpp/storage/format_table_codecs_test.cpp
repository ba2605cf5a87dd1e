/*
 * Pins down the byte formats of a stored table from the smallest part up: storage rows, block
 * frames, header and footer, bloom filters, then data, index and properties blocks. The refusal
 * cases start from a valid encoding, damage a chosen byte, length or field, and compare the exact
 * message, which fixes both the wording and the order in which faults are noticed. Later groups
 * lean on earlier ones: plain data blocks hold storage rows, and filter and indexed-block payloads
 * are wrapped by encode_block_frame. Some bloom tests also compare a thread that has already
 * probed with a new one, because answers must not depend on earlier probes.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "storage/base/byte_io.h"
#include "storage/format/storage_row_codec.h"
#include "storage/format/table_blocks.h"
#include "storage/format/table_filter.h"
#include "storage/format/table_frame.h"
#include "table_test_support.h"

namespace velmor::storage {
namespace {

using table_test::make_row;
using table_test::table_pkey;

std::string error_text(const StorageFormatError& e) { return e.message(); }

// Reduces a result to one comparable string, so a single case table can list accepted and refused
// inputs side by side. The success value is dropped, and r.error() is read once r has tested
// false, because std::expected holds no error on success.
template <typename T>
std::string table_outcome(const std::expected<T, StorageFormatError>& r) {
  return r ? std::string("ok") : error_text(r.error());
}

// --- storage row -----------------------------------------------------------

TEST(StorageRowCodec, RoundTripsAndReencodesToTheSameBytes) {
  // The rows include an empty key with an empty value, and a tombstone, so the zero-length paths
  // of the codec are exercised too.
  for (const KeyedRow& kr : {make_row("a\0b", 3, "value"), make_row("", 1, ""), make_row("t", 9, "", 5, true)}) {
    auto bytes = encode_storage_row_owned(kr.row);
    ASSERT_TRUE(bytes.has_value());
    // The fixed 38 bytes are 1 for the version, 4 for the key length, three 8-byte fields, 4 for
    // the flags, 1 for the tombstone byte and 4 for the value length.
    EXPECT_EQ(bytes->size(), 38 + encode_physical_key(kr.row.key).size() + kr.row.value.size());
    auto back = decode_storage_row(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, kr.row);
    // Decoding must lose nothing that the encoder would write differently, so one row has one
    // encoding and rewritten rows keep their bytes.
    EXPECT_EQ(*encode_storage_row_owned(*back), *bytes);
  }
}

// A row is read front to back, and a short input is reported at the first field that does not fit,
// with the total needed up to that field's end. After the version byte and the 4-byte key length,
// the key and later fields bring the total to k + 13, k + 21, k + 29, k + 33, k + 34 and k + 38.
TEST(StorageRowCodec, RefusesDamagedRowsInOrder) {
  const KeyedRow live = make_row("key", 4, "abc");
  const Bytes good = *encode_storage_row_owned(live.row);
  const std::size_t k = encode_physical_key(live.row.key).size();
  // Precondition: n may not exceed good.size(), as the iterator would run past the end.
  auto cut = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + n); };
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes tomb = *encode_storage_row_owned(make_row("key", 4, "", 0, true).row);
  Bytes tomb_expiry = tomb;
  // The expiry occupies bytes 21 + k to 28 + k, so one nonzero byte there is enough to make the
  // tombstone invalid.
  tomb_expiry[21 + k] = 5;
  Bytes tomb_value = tomb;
  // The tombstone rule is applied to the declared length before the value bytes are counted. That
  // is why the case expects the tombstone message and not a request for three more bytes.
  tomb_value[34 + k] = 3;  // V = 3 with no value bytes present
  Bytes trailing = good;
  trailing.push_back(0);
  struct Case {
    Bytes bytes;
    std::string error;
  };
  const Case cases[] = {
      {{}, "storage_row needs 1 bytes; found 0"},
      {{0x02}, "storage_row version 2 is unsupported"},
      {{0x01, 0x00, 0x00}, "storage_row needs 5 bytes; found 3"},
      {cut(5 + k + 4), "storage_row needs " + std::to_string(k + 13) + " bytes; found " + std::to_string(k + 9)},
      {cut(13 + k + 1), "storage_row needs " + std::to_string(k + 21) + " bytes; found " + std::to_string(k + 14)},
      {cut(21 + k + 1), "storage_row needs " + std::to_string(k + 29) + " bytes; found " + std::to_string(k + 22)},
      {cut(29 + k + 1), "storage_row needs " + std::to_string(k + 33) + " bytes; found " + std::to_string(k + 30)},
      {cut(33 + k), "storage_row needs " + std::to_string(k + 34) + " bytes; found " + std::to_string(k + 33)},
      {cut(34 + k + 2), "storage_row needs " + std::to_string(k + 38) + " bytes; found " + std::to_string(k + 36)},
      {with(29 + k, 1), "storage_row flags 0x00000001 are unsupported"},
      {with(33 + k, 2), "is_tombstone has invalid boolean byte 2"},
      {tomb_expiry, "tombstone row must not carry expiry"},
      {tomb_value, "tombstone row must not carry value"},
      {trailing, "storage_row has 1 trailing bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(table_outcome(decode_storage_row(c.bytes)), c.error);
  // An expectation is checked on the raw key bytes before the key is decoded.
  const Bytes other = encode_physical_key(table_pkey("kez"));
  // The version 4 matches the row and "kez" is as long as "key", so the refusal comes from the
  // differing key byte.
  StorageRowExpectation wrong_key{other, 4};
  EXPECT_EQ(table_outcome(decode_storage_row(good, &wrong_key)), "physical_key value is invalid");
  const Bytes same = encode_physical_key(live.row.key);
  // Here the key matches and the version does not, which isolates the second half of the
  // expectation.
  StorageRowExpectation wrong_version{same, 5};
  EXPECT_EQ(table_outcome(decode_storage_row(good, &wrong_version)), "commit_version value is invalid");
}

// --- block frames, header, footer -----------------------------------------

TEST(TableFrame, RoundTripsWithAndWithoutCompression) {
  // A run of 5000 equal bytes is sure to shrink, so the compressed pass has something to gain and
  // compressed() can be expected to follow the request.
  Bytes payload(5000, 'x');
  for (bool compress : {false, true}) {
    auto frame = encode_block_frame(payload, compress, BlockKind::Data);
    ASSERT_TRUE(frame.has_value());
    auto decoded = decode_exact_block_frame(*frame, BlockKind::Data);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(Bytes(decoded->payload().begin(), decoded->payload().end()), payload);
    EXPECT_EQ(decoded->compressed(), compress);
    EXPECT_EQ(decoded->frame_len(), frame->size());
  }
}

// A frame is a 12-byte header, the stored payload and a 4-byte checksum, so "payload" gives 12 + 7
// + 4 = 23 bytes. Inside the header the kind is at 0, the codec at 1, the flags from 2, the stored
// length at 4 and the decoded length at 8. Changing a header byte also spoils the checksum, yet
// these cases expect the header fault, so the header is judged first.
TEST(TableFrame, RefusesDamagedFramesInOrder) {
  const Bytes frame = *encode_block_frame(bytes_of("payload"), false, BlockKind::Data);
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = frame;
    b[at] = v;
    return b;
  };
  Bytes lengths = frame;  // decoded_len differs; checksum recomputed
  lengths[8] = 8;
  // The checksum covers the bytes ahead of its own four. Once it is right again the decoder gets
  // as far as comparing the lengths, 8 decoded against 7 stored, which must agree for an
  // uncompressed payload.
  patch_u32_le(lengths, lengths.size() - 4, crc32_of(BytesView(lengths).first(lengths.size() - 4)));
  Bytes extra = frame;
  extra.push_back(0);
  struct Case {
    Bytes bytes;
    BlockKind kind;
    std::string error;
  };
  // Setting byte 5 to 1 adds 256 to the little-endian stored length: 7 becomes 263, and 263 + 16
  // bytes of header and checksum gives the 279 in the message. Byte 13 is the second payload byte,
  // so changing it leaves the header valid and reaches the checksum.
  const Case cases[] = {
      {Bytes(11, 0), BlockKind::Data, "table_block_frame needs 12 bytes; found 11"},
      {frame, BlockKind::Index, "block_type value is invalid"},
      {with(0, 0), BlockKind::Data, "block_type value is invalid"},
      {with(0, 5), BlockKind::Data, "block_type value is invalid"},
      {with(1, 2), BlockKind::Data, "table_block_frame compression codec 2 is unsupported"},
      {with(2, 1), BlockKind::Data, "table_block_frame flags 0x00000001 are unsupported"},
      {with(4, 0), BlockKind::Data, "encoded_len length is invalid"},
      {with(5, 1), BlockKind::Data, "table_block_frame needs 279 bytes; found 23"},
      {with(13, 'P'), BlockKind::Data, "ok-checksum"},
      {lengths, BlockKind::Data, "table_block_lengths length is invalid"},
  };
  for (const Case& c : cases) {
    auto r = decode_block_frame(c.bytes, c.kind);
    // This marker picks a check on the kind of error in place of a comparison with its text.
    if (c.error == "ok-checksum") {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is<StorageFormatError::ChecksumMismatch>());
    } else {
      EXPECT_EQ(table_outcome(r), c.error);
    }
  }
  // The plain decoder reads one frame from the front and tolerates bytes after it, as a reader of
  // several frames in a row needs. The exact decoder is for input that must be one frame and
  // nothing else.
  EXPECT_EQ(table_outcome(decode_block_frame(extra, BlockKind::Data)), "ok");
  EXPECT_EQ(table_outcome(decode_exact_block_frame(extra, BlockKind::Data)), "immutable_table has 1 trailing bytes");
  // The limit applies to the payload before compression: these zeros would shrink far below it,
  // and the frame is still refused.
  EXPECT_EQ(table_outcome(encode_block_frame(Bytes(kMaxBlockPayload + 1, 0), true, BlockKind::Data)),
            "decoded_len length is invalid");
}

TEST(TableFrame, HeaderAndFooterRules) {
  // The last two numbers, 3 and 9, are the ends of the commit range that the final header case
  // turns round.
  TableHeader h{16384, 2, 10, 3, 9};
  Bytes header = write_table_header(h);
  EXPECT_EQ(*read_table_header(header), h);
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = header;
    b[at] = v;
    return table_outcome(read_table_header(b));
  };
  EXPECT_EQ(table_outcome(read_table_header(Bytes(63, 0))), "table_header needs 64 bytes; found 63");
  EXPECT_EQ(with(0, 'X'), "table_header magic is invalid");
  EXPECT_EQ(with(4, 0), "table_header version 0 is pre-V1");
  EXPECT_EQ(with(4, 2), "table_header version 2 is newer than supported version 1");
  EXPECT_EQ(with(8, 65), "table_header_size length is invalid");
  EXPECT_EQ(with(12, 1), "table_header flags 0x00000001 are unsupported");
  EXPECT_EQ(with(60, 1), "reserved value is invalid");
  // Byte 32 is the low byte of the range's lower end, so writing 10 there turns 3..9 into 10..9,
  // which is refused.
  EXPECT_EQ(with(32, 10), "commit_range value is invalid");

  // A footer for an object of 64 header bytes, an index frame and a properties frame.
  Bytes object(200, 0);
  // The index frame runs from 64 for 60 bytes and ends at 124, where the properties frame begins;
  // 124 + 76 = 200 is the object's size. A filter that is absent has both offset and length zero.
  TableFooter f{64, 60, 0, 0, 124, 76};
  auto footer = write_table_footer(f, object);
  ASSERT_TRUE(footer.has_value());
  Bytes whole = object;
  put_bytes(whole, *footer);
  EXPECT_EQ(*read_table_footer(whole), f);
  // Parsing from the footer bytes alone needs the object size passed in, since there are no
  // preceding bytes to measure.
  EXPECT_EQ(*parse_table_footer(*footer, 200), f);
  Bytes flipped = whole;
  // Byte 10 lies in the object and not in the footer, so the mismatch shows that the footer's
  // checksum also covers what comes before it.
  flipped[10] ^= 1;
  auto bad = read_table_footer(flipped);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<StorageFormatError::ChecksumMismatch>());
  TableFooter stray_filter = f;
  // The filter length is still 0, and an offset without a length is refused instead of being taken
  // as no filter.
  stray_filter.filter_block_offset = 70;
  EXPECT_EQ(table_outcome(write_table_footer(stray_filter, object)), "filter_block_offset length is invalid");
}

// --- bloom filter ----------------------------------------------------------

TEST(TableFilter, ProbeCountsAndSizes) {
  // The pairs fit bits times ln 2, rounded up and capped at 30: 41 gives 28.4 and so 29, 42 gives
  // 29.1 and so 30, and 1000 hits the cap.
  for (auto [bits, probes] : {std::pair{10, 7}, {1, 1}, {41, 29}, {42, 30}, {1000, 30}}) {
    EXPECT_EQ(bloom_probes_for(bits), probes) << bits;
  }
  const Bytes one = bytes_of("one");
  std::vector<BytesView> keys{one};
  // One key at one bit asks for a single bit, but the size is raised to a floor of 8 bits, one
  // whole byte.
  auto f1 = build_bloom_filter(keys, 1);
  EXPECT_EQ(f1->filter_bits, 8u);
  EXPECT_EQ(f1->bitmap.size(), 1u);
  // Repeated keys are counted as given: 3 keys at 3 bits make 9 bits. The bitmap rounds up to 2
  // bytes while filter_bits stays 9, not 16.
  std::vector<BytesView> three{one, one, one};
  auto f3 = build_bloom_filter(three, 3);
  EXPECT_EQ(f3->filter_bits, 9u);
  EXPECT_EQ(f3->bitmap.size(), 2u);
  EXPECT_EQ(f3->key_count, 3u);
  EXPECT_EQ(build_bloom_filter(keys, 0).error().message(),
            "table configuration field bits_per_key is invalid: must be nonzero");
  // A filter over no keys is still valid and can answer Absent, unlike one that claims keys but
  // has no bits, which is Unusable.
  auto empty = build_bloom_filter({}, 10);
  EXPECT_EQ(bloom_may_contain(*empty, one), BloomAnswer::Absent);
}

TEST(TableFilter, NeverAnswersAbsentForAnInsertedKey) {
  // The seed is fixed and the engine's output is set by the standard, so a failing round can be
  // repeated.
  std::mt19937_64 rng(42);
  for (int round = 0; round < 20; ++round) {
    std::vector<Bytes> owned;
    const std::size_t n = 1 + rng() % 2000;
    for (std::size_t i = 0; i < n; ++i) {
      // Lengths run from 0 to 39, so empty keys and duplicates can occur among the inserted ones.
      Bytes k(rng() % 40);
      for (auto& b : k) b = static_cast<std::uint8_t>(rng());
      owned.push_back(std::move(k));
    }
    // The views point into owned, so they are taken after the last push_back and owned must stay
    // unchanged while they are in use.
    std::vector<BytesView> keys(owned.begin(), owned.end());
    auto filter = build_bloom_filter(keys, 1 + rng() % 20);
    ASSERT_TRUE(filter.has_value());
    auto frame = encode_filter_block(*filter);
    auto decoded = decode_filter_block(*frame);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->filter, *filter);
    // The probe goes through the decoded filter, so a loss in encoding would show up here as an
    // Absent for an inserted key.
    for (BytesView k : keys) ASSERT_EQ(bloom_may_contain(decoded->filter, k), BloomAnswer::MayContain);
  }
}

TEST(TableFilter, BitPositionsAreThoseOfStoredFilters) {
  // Filters are stored: the bits a key sets may never move.
  const Bytes alpha = bytes_of("alpha");
  const Bytes beta = bytes_of("beta");
  Bytes mixed;
  for (int i = 0; i < 20; ++i) mixed.insert(mixed.end(), {0x00, 0xff});
  std::vector<BytesView> keys{alpha, beta, BytesView(), mixed};
  // Four keys at 10 bits make 40 bits, hence five bitmap bytes. The empty view counts as a key
  // like the others. A change to the expected bitmap would mean that filters already written stop
  // matching their keys.
  auto f = build_bloom_filter(keys, 10);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->filter_bits, 40u);
  EXPECT_EQ(f->filter_probes, 7u);
  EXPECT_EQ(f->bitmap, (Bytes{0xaa, 0x2a, 0xaa, 0xa2, 0xa8}));
}

TEST(TableFilter, AnswersDoNotDependOnWhatWasProbedBefore) {
  // One thread probes filters of different probe counts with keys that share
  // lengths and prefixes, in an order that keeps reusing and replacing the
  // hashes of the previous key; each answer must equal the one a thread that
  // probed nothing before gives.
  std::mt19937_64 rng(7);
  std::vector<Bytes> owned;
  for (int i = 0; i < 60; ++i) {
    // Three letters and lengths of 20 to 22 make shared prefixes and equal lengths likely, which
    // is where leftover hashes could be mistaken for the current key's.
    Bytes k(20 + rng() % 3);
    for (auto& b : k) b = static_cast<std::uint8_t>('a' + rng() % 3);
    owned.push_back(std::move(k));
  }
  owned.push_back(Bytes(300, 'x'));  // longer than any key whose hashes are kept
  owned.push_back(Bytes{});
  // The first 30 keys and the 300-byte one at index 60 are inserted. Keys 30 to 59 and the empty
  // key at 61 are left out, so both outcomes can arise.
  std::vector<BytesView> inserted(owned.begin(), owned.begin() + 30);
  inserted.push_back(owned[60]);
  std::vector<TableBloomFilter> filters;
  for (std::uint64_t bits : {2, 5, 10, 20}) filters.push_back(*build_bloom_filter(inserted, bits));
  std::vector<std::pair<std::size_t, std::size_t>> probes;
  for (int round = 0; round < 400; ++round) probes.emplace_back(rng() % owned.size(), rng() % filters.size());
  // After the random part, each key goes through the filters from the last to the first, so one
  // key is asked again with different probe counts while its hashes may still be kept.
  for (std::size_t k = 0; k < owned.size(); ++k) {
    for (std::size_t f = filters.size(); f-- > 0;) probes.emplace_back(k, f);
  }
  for (auto [k, f] : probes) {
    const BloomAnswer seen = bloom_may_contain(filters[f], owned[k]);
    // The new thread overwrites this value, and join() makes the write visible before the
    // comparison. Unusable as the start value keeps an unset answer from passing as a real one.
    BloomAnswer fresh = BloomAnswer::Unusable;
    std::thread([&] { fresh = bloom_may_contain(filters[f], owned[k]); }).join();
    ASSERT_EQ(seen, fresh) << k << " " << f;
    // The other keys may rightly get MayContain as a false positive, so for them the test requires
    // agreement with the fresh thread and nothing more.
    if (k < 30 || k == 60) {
      ASSERT_EQ(seen, BloomAnswer::MayContain);
    }
  }
}

// Keys probed one after another that share prefixes of every length, up to
// and past the points where the hashing resumes, shorter and longer than the
// key before them, through filters of different probe counts: every key
// holds in every filter built with it, and each answer is the one a thread
// that probed nothing before gives.
TEST(TableFilter, KeysSharingLongPrefixesWithTheLastKeyProbeAsFresh) {
  Bytes base;
  // The step 29 is odd, so the 70 values are distinct modulo 256 and a shifted or misplaced byte
  // cannot go unnoticed.
  for (int i = 0; i < 70; ++i) base.push_back(static_cast<std::uint8_t>(i * 29 + 3));
  std::vector<Bytes> owned;
  // For each position the loop adds a key that first differs from base there, the prefix that
  // stops there, and a longer variant. With at = 12 these share 12 bytes with base and have
  // lengths 70, 12 and 71.
  for (std::size_t at = 0; at < base.size(); ++at) {
    Bytes changed = base;
    changed[at] ^= 0x5a;
    owned.push_back(changed);
    owned.push_back(Bytes(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(at)));  // a prefix
    Bytes longer = changed;
    // The tail is 0 to 10 bytes long. When at is a multiple of 11 it is empty, and the key repeats
    // the one before it.
    longer.insert(longer.end(), base.begin(), base.begin() + static_cast<std::ptrdiff_t>(at % 11));
    owned.push_back(longer);
  }
  owned.push_back(base);
  std::vector<BytesView> keys(owned.begin(), owned.end());
  std::vector<TableBloomFilter> filters;
  for (std::uint64_t bits : {3, 10, 30}) filters.push_back(*build_bloom_filter(keys, bits));
  // In order, then from the end back, then interleaved, switching filters.
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < owned.size(); ++k) order.push_back(k);
  for (std::size_t k = owned.size(); k-- > 0;) order.push_back(k);
  // There are 3 * 70 + 1 = 211 keys, and 7 has no common factor with 211, so this pass visits each
  // index once while jumping between distant keys.
  for (std::size_t k = 0; k < owned.size(); ++k) order.push_back((k * 7) % owned.size());
  std::size_t step = 0;
  for (std::size_t k : order) {
    // The filter changes at each step, so hashes kept for one probe count are followed at once by
    // a request for another.
    const TableBloomFilter& filter = filters[step++ % filters.size()];
    ASSERT_EQ(bloom_may_contain(filter, owned[k]), BloomAnswer::MayContain) << k;
    // Keys close to the inserted ones but not inserted answer as on a fresh thread.
    Bytes other = owned[k];
    // This key extends the one just probed by a single byte, the closest a following key can come
    // to it without being equal.
    other.push_back(0xee);
    const BloomAnswer seen = bloom_may_contain(filter, other);
    BloomAnswer fresh = BloomAnswer::Unusable;
    std::thread([&] { fresh = bloom_may_contain(filter, other); }).join();
    ASSERT_EQ(seen, fresh) << k;
  }
}

TEST(TableFilter, LowersBitsPerKeyInsteadOfRefusingALargeTable) {
  // 13,421,773 keys at 10 bits would need more than 16 MiB of bitmap.
  const Bytes k = bytes_of("k");
  // 13,421,773 * 10 = 134,217,730 bits, two more than the 134,217,728 that fit in 16 MiB; at 9
  // bits the need falls to 120,795,957. The views share the one key, so the test pays for the
  // views and not for millions of keys.
  std::vector<BytesView> keys(13'421'773, k);
  auto f = build_bloom_filter(keys, 10);
  ASSERT_TRUE(f.has_value());
  EXPECT_LE(f->bitmap.size(), kMaxBloomBytes);
  EXPECT_EQ(f->filter_probes, bloom_probes_for(9));
  EXPECT_EQ(bloom_may_contain(*f, k), BloomAnswer::MayContain);
}

TEST(TableFilter, RefusesDamagedFilterBlocks) {
  // The frame around each payload is valid, so a refusal comes from the filter's own checks and
  // not from the checksum.
  auto frame_of = [](Bytes payload) { return *encode_block_frame(payload, false, BlockKind::Filter); };
  // The fixed part takes 4 + 1 + 8 + 8 = 21 bytes, and the zeroed bitmap follows. The declared
  // bits and the bitmap size are separate arguments so that they can disagree.
  auto payload = [](std::uint32_t version, std::uint8_t probes, std::uint64_t keys, std::uint64_t bits,
                    std::size_t bitmap) {
    Bytes p;
    put_u32_le(p, version);
    put_u8(p, probes);
    put_u64_le(p, keys);
    put_u64_le(p, bits);
    p.resize(p.size() + bitmap, 0);
    return p;
  };
  EXPECT_EQ(table_outcome(decode_filter_block(frame_of(payload(0, 7, 1, 8, 1)))),
            "table_filter_frame version 0 is newer than supported version 1");
  Bytes short_payload = payload(1, 7, 1, 8, 0);
  short_payload.resize(20);
  EXPECT_EQ(table_outcome(decode_filter_block(frame_of(short_payload))), "table_filter_frame needs 21 bytes; found 20");
  EXPECT_EQ(table_outcome(decode_filter_block(frame_of(payload(1, 31, 1, 8, 1)))), "filter_probes value is invalid");
  // Nine bits need two bytes: with one the length is refused, and with two, on the next line, the
  // block is accepted.
  EXPECT_EQ(table_outcome(decode_filter_block(frame_of(payload(1, 7, 1, 9, 1)))), "filter_bits length is invalid");
  EXPECT_EQ(table_outcome(decode_filter_block(frame_of(payload(1, 7, 1, 9, 2)))), "ok");
  // A filter that claims 5 keys but has no bits decodes without error. Asking it gives Unusable,
  // so a caller has to look in the data and must not take the key as absent.
  auto unusable = decode_filter_block(frame_of(payload(1, 7, 5, 0, 0)));
  ASSERT_TRUE(unusable.has_value());
  EXPECT_EQ(bloom_may_contain(unusable->filter, bytes_of("x")), BloomAnswer::Unusable);
}

// --- data, index and properties blocks --------------------------------------

// A block walked entry by entry to its end: "ok", or the walk's first fault.
std::string walk_outcome(BytesView payload, std::vector<bool>* repeats = nullptr) {
  auto walk = DataBlockWalk::start(payload);
  if (!walk) return error_text(walk.error());
  DataBlockEntryView view;
  while (true) {
    // next() has three outcomes: an error, false at a clean end, and true when view holds an
    // entry.
    auto more = walk->next(view);
    if (!more) return error_text(more.error());
    if (!*more) return "ok";
    // The flag is recorded after an entry is accepted, so a block that fails on its third entry
    // leaves two flags.
    if (repeats != nullptr) repeats->push_back(walk->repeats_key());
  }
}

// A compact block of these entries in this order, whatever their order: the
// encoder refuses blocks out of order, a damaged table need not.
Bytes compact_block_of(const std::vector<KeyedRow>& rows) {
  Bytes p;
  put_u32_le(p, kCompactDataBlockTag);
  put_u32_le(p, static_cast<std::uint32_t>(rows.size()));
  for (const KeyedRow& r : rows) {
    // Each row is encoded as a block of its own, and the 8 bytes of tag and count are dropped.
    // Joining the rest works because a compact entry does not refer to its neighbours.
    const Bytes one = encode_data_block(std::vector<KeyedRow>{r}, DataBlockLayout::Compact)->payload;
    p.insert(p.end(), one.begin() + 8, one.end());
  }
  return p;
}

// The walk checks the order of a key's versions apart from the order of
// keys (one comparison of the physical parts, then the versions): both give
// the answers the whole key's comparison gives, and the walk says which
// entries repeat the key before them.
TEST(TableBlocks, WalkChecksTheOrderOfAKeysVersionsAndSaysWhichRepeat) {
  const KeyedRow a9 = make_row("a", 9, "x");
  const KeyedRow a4 = make_row("a", 4, "yy");
  const KeyedRow a4_again = make_row("a", 4, "z");
  const KeyedRow b3 = make_row("b", 3, "");
  const KeyedRow ab3 = make_row("ab", 3, "");
  struct Case {
    const char* name;
    std::vector<KeyedRow> rows;
    std::string error;
    std::vector<bool> repeats;
  };
  // Within a key a higher version sorts first. An exact repeat gets a different message from a
  // step backwards. The flags stop at the faulty entry: in "one version twice" the second entry
  // repeats the key and is accepted, and the third is refused before it adds a flag.
  const Case cases[] = {
      {"versions newest first, then the next key", {a9, a4, b3}, "ok", {false, true, false}},
      {"a longer key after a shorter one", {a9, ab3, b3}, "ok", {false, false, false}},
      {"one version twice", {a9, a4, a4_again}, "internal_key value is invalid", {false, true}},
      {"versions oldest first", {a4, a9}, "internal_key_order value is invalid", {false}},
      {"keys of one length descending", {b3, a9}, "internal_key_order value is invalid", {false}},
      {"a shorter key after a longer one", {ab3, a9}, "internal_key_order value is invalid", {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = compact_block_of(c.rows);
    std::vector<bool> repeats;
    EXPECT_EQ(walk_outcome(payload, &repeats), c.error);
    EXPECT_EQ(repeats, c.repeats);
    EXPECT_EQ(table_outcome(verify_data_block_rows(payload)), c.error);
  }
}

TEST(TableBlocks, OneEntryDataBlockHasTheWorkedSize) {
  const KeyedRow r = make_row("user", 7, "value");
  std::vector<KeyedRow> entries{r};
  auto block = encode_data_block(entries);
  ASSERT_TRUE(block.has_value());
  const std::size_t k = r.internal_key.size();
  // An internal key is the physical key followed by 8 version bytes, so the row inside holds k - 8
  // key bytes. With the 5-byte value n is k + 35, and the payload below comes to 2k + 47 bytes.
  const std::size_t n = 38 + (k - 8) + r.row.value.size();
  EXPECT_EQ(block->payload.size(), 4 + 4 + k + 4 + n);
  // The plain layout is the default and begins directly with the little-endian entry count, with
  // no tag ahead of it.
  EXPECT_EQ(Bytes(block->payload.begin(), block->payload.begin() + 4), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(block->first_key, block->last_key);
  auto rows = verify_data_block_rows(block->payload);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->front().row, r.row);
}

TEST(TableBlocks, DataBlockWriterAndReaderRefusals) {
  KeyedRow a = make_row("a", 9, "x");
  KeyedRow a4 = make_row("a", 4, "x");
  KeyedRow wrong_version = make_row("b", 3, "x");
  // The internal key still says version 3, so the row and its key now disagree and the writer must
  // refuse the pair.
  wrong_version.row.commit_version = 4;
  KeyedRow short_key = a;
  short_key.internal_key.resize(27);
  struct Case {
    std::vector<KeyedRow> rows;
    std::string error;
  };
  const Case cases[] = {
      {{}, "entry_count length is invalid"},
      {{a, a}, "internal_key value is invalid"},
      {{a4, a}, "internal_key_order value is invalid"},
      {{a, a4}, "ok"},
      {{wrong_version}, "commit_version value is invalid"},
      {{short_key}, "internal_key needs 28 bytes; found 27"},
  };
  for (const Case& c : cases) EXPECT_EQ(table_outcome(encode_data_block(c.rows)), c.error);

  std::vector<KeyedRow> two{a, a4};
  const Bytes payload = encode_data_block(two)->payload;
  Bytes short_payload(payload.begin(), payload.end() - 1);
  Bytes long_payload = payload;
  long_payload.push_back(0);
  EXPECT_EQ(table_outcome(verify_data_block_rows(short_payload)),
            "table_data_block needs " + std::to_string(payload.size()) + " bytes; found " +
                std::to_string(payload.size() - 1));
  EXPECT_EQ(table_outcome(verify_data_block_rows(long_payload)), "table_data_block has 1 trailing bytes");
  EXPECT_EQ(data_block_entry_offsets(payload)->size(), 2u);
  // In the plain layout entries start right after the 4-byte count; in the compact one the tag
  // pushes the first entry to 8.
  EXPECT_EQ(data_block_entry_offsets(payload)->front(), 4u);
}

// A block checked without keeping its rows reports what the full decode
// reports, the row fault before the order fault, and sums the block up.
TEST(TableBlocks, CheckingWithoutRowsAgreesWithTheFullDecode) {
  KeyedRow a = make_row("a", 9, "x");
  KeyedRow a4 = make_row("a", 4, "yy");
  std::vector<KeyedRow> two{a, a4};
  const Bytes good = encode_data_block(two)->payload;
  const std::uint32_t second = (*data_block_entry_offsets(good))[1];
  // The count is kept and the two entries trade places, so the framing stays valid and the order
  // is the sole fault.
  Bytes swapped(good.begin(), good.begin() + 4);
  swapped.insert(swapped.end(), good.begin() + second, good.end());
  swapped.insert(swapped.end(), good.begin() + 4, good.begin() + second);
  Bytes swapped_bad_row = swapped;
  // After the swap the entry of a comes last, so its row length, counted back from the end, finds
  // the row's version byte. The block then has both a bad row and a bad order.
  const std::size_t last_row_len = 38 + (a.internal_key.size() - 8) + a.row.value.size();
  swapped_bad_row[swapped_bad_row.size() - last_row_len] ^= 0xFF;  // the last row's first byte
  const Bytes payloads[] = {good, Bytes(good.begin(), good.end() - 1), swapped, swapped_bad_row};
  for (const Bytes& p : payloads) {
    const std::string full = table_outcome(verify_data_block_rows(p));
    EXPECT_EQ(table_outcome(check_data_block_rows(p, nullptr)), full);
  }
  EXPECT_EQ(table_outcome(check_data_block_rows(swapped, nullptr)), "internal_key_order value is invalid");
  EXPECT_NE(table_outcome(check_data_block_rows(swapped_bad_row, nullptr)), "internal_key_order value is invalid");
  auto summary = check_data_block_rows(good, nullptr);
  ASSERT_TRUE(summary.has_value());
  EXPECT_TRUE(bytes_equal(summary->first_key, a.internal_key));
  EXPECT_TRUE(bytes_equal(summary->last_key, a4.internal_key));
  EXPECT_EQ(summary->row_count, 2u);
  // Versions run newest first within a key, so the minimum comes from the last row here. The
  // summary must take it over the rows and not from the first key.
  EXPECT_EQ(summary->commit_min, 4u);
  EXPECT_EQ(summary->commit_max, 9u);
}

TEST(TableBlocks, IndexAndPropertiesRules) {
  const Bytes k1 = make_row("a", 1, "").internal_key;
  const Bytes k2 = make_row("b", 1, "").internal_key;
  const Bytes k3 = make_row("c", 1, "").internal_key;
  auto entry = [](Bytes f, Bytes l) { return *new_table_index_entry(std::move(f), std::move(l), 64, 10, 1); };
  // The ranges share the end point k2, and touching is already an overlap. A gap between ranges is
  // allowed, but a later block may not start before an earlier one.
  std::vector<TableIndexEntry> overlap{entry(k1, k2), entry(k2, k3)};
  std::vector<TableIndexEntry> order{entry(k2, k2), entry(k1, k1)};
  std::vector<TableIndexEntry> good{entry(k1, k1), entry(k2, k3)};
  EXPECT_EQ(table_outcome(check_table_index_entries(overlap)), "index_key_overlap value is invalid");
  EXPECT_EQ(table_outcome(check_table_index_entries(order)), "index_key_order value is invalid");
  const Bytes index = *encode_table_index(good);
  EXPECT_EQ(*decode_table_index(index, 2), good);
  // The caller passes the number of entries it expects, and an otherwise valid index with two is
  // refused when three are asked for.
  EXPECT_EQ(table_outcome(decode_table_index(index, 3)), "index_entry_count value is invalid");
  EXPECT_EQ(table_outcome(new_table_index_entry(k1, k1, 64, 0, 1)), "block_frame_len length is invalid");
  EXPECT_EQ(table_outcome(new_table_index_entry(Bytes(27, 1), k1, 64, 1, 1)), "internal_key needs 28 bytes; found 27");

  TableProperties props = *new_table_properties(3, 1, 1, 4, k1, k3);
  const Bytes p = *encode_table_properties(props);
  EXPECT_EQ(*decode_table_properties(p), props);
  EXPECT_EQ(table_outcome(decode_table_properties(BytesView(p).first(35))), "table_properties_block needs 36 bytes; found 35");
  // The fixed 36 bytes are kept and the key bytes cut off. The key is shorter than 128 bytes, so
  // clearing the low byte at 32 makes its length zero, and that is reported before the missing
  // keys are.
  Bytes zero_min(p.begin(), p.begin() + 36);
  zero_min[32] = 0;
  EXPECT_EQ(table_outcome(decode_table_properties(zero_min)), "min_key_len length is invalid");
  EXPECT_EQ(table_outcome(new_table_properties(3, 1, 1, 4, k3, k1)), "table_key_range value is invalid");
  EXPECT_EQ(table_outcome(new_table_properties(kMaxTableRows + 1, 1, 1, 4, k1, k3)), "row_count length is invalid");
  // Both counts at their limits, and a commit range of a single version, are still accepted.
  EXPECT_EQ(table_outcome(new_table_properties(kMaxTableRows, kMaxDataBlocks, 4, 4, k1, k3)), "ok");
}

// Both layouts hold the same rows: every reader gives back what was written,
// whatever the row's kind; the compact one keeps no second copy of the key.
TEST(TableBlocks, CompactLayoutReadsBackWhatThePlainOneDoes) {
  KeyedRow expiring = make_row("c", 5, "soon");
  expiring.row.expiry = 123456789;
  // The set mixes expiring and non-expiring values, tombstones and an empty value. The explicit
  // length 3 keeps the zero byte inside "d\0e", and the 300-byte value makes a row too long for a
  // one-byte varint length.
  const std::vector<KeyedRow> rows{make_row("a", 9, "x"),
                                   make_row("a", 4, "", 0, true),
                                   make_row("b", 3, ""),
                                   expiring,
                                   make_row(std::string("d\0e", 3), 2, std::string(300, 'v')),
                                   make_row("f", 1, "", 7, true)};
  auto plain = encode_data_block(rows, DataBlockLayout::Plain);
  auto compact = encode_data_block(rows, DataBlockLayout::Compact);
  ASSERT_TRUE(plain && compact);
  // The tag stands where a plain block has its entry count, so the first four bytes tell a reader
  // which layout follows.
  EXPECT_EQ(get_u32_le(compact->payload.data()), kCompactDataBlockTag);
  EXPECT_EQ(compact->first_key, plain->first_key);
  EXPECT_EQ(compact->last_key, plain->last_key);
  // Sums the physical keys, which the plain layout stores twice. The compact block must save more
  // than that sum, because its row headers and lengths are smaller too.
  std::size_t physical = 0;
  for (const KeyedRow& r : rows) physical += r.internal_key.size() - 8;
  EXPECT_LT(compact->payload.size() + physical, plain->payload.size());
  for (const Bytes* payload : {&plain->payload, &compact->payload}) {
    auto back = verify_data_block_rows(*payload);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    ASSERT_EQ(back->size(), rows.size());
    auto offsets = ordered_data_block_entry_offsets(*payload);
    ASSERT_TRUE(offsets.has_value());
    ASSERT_EQ(offsets->size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ((*back)[i].internal_key, rows[i].internal_key);
      EXPECT_EQ((*back)[i].row, rows[i].row);
      KeyedRow one;
      ASSERT_TRUE(decode_data_block_entry_into(*payload, (*offsets)[i], one));
      EXPECT_EQ(one.row, rows[i].row);
      auto key = data_block_entry_key(*payload, (*offsets)[i]);
      ASSERT_TRUE(key.has_value());
      EXPECT_TRUE(bytes_equal(*key, rows[i].internal_key));
      DataBlockEntryView view;
      ASSERT_TRUE(view_data_block_entry(*payload, (*offsets)[i], view));
      EXPECT_TRUE(bytes_equal(view.internal_key, rows[i].internal_key));
      EXPECT_TRUE(bytes_equal(view.value, rows[i].row.value));
      EXPECT_EQ(view.commit_version, rows[i].row.commit_version);
      EXPECT_EQ(view.timestamp, rows[i].row.timestamp);
      EXPECT_EQ(view.expiry, rows[i].row.expiry);
      EXPECT_EQ(view.tombstone, rows[i].row.is_tombstone);
    }
  }
}

// A damaged compact block is refused by the full decode, the walk that lists
// offsets and the in-place view alike, never read as some other row.
TEST(TableBlocks, CompactLayoutRefusals) {
  const KeyedRow live = make_row("a", 9, "xy");
  const KeyedRow tomb = make_row("b", 4, "", 0, true);
  const std::size_t k = live.internal_key.size();
  // A length below 128 fits a one-byte varint, which block() relies on when it writes the length
  // as a single byte.
  ASSERT_LT(k, 128u);
  // tag | count | varint k | key | varint row_len | row
  auto block = [&](const KeyedRow& r, Bytes row, std::optional<Bytes> key_len = std::nullopt) {
    Bytes p;
    put_u32_le(p, kCompactDataBlockTag);
    put_u32_le(p, 1);
    if (key_len) {
      p.insert(p.end(), key_len->begin(), key_len->end());
    } else {
      p.push_back(static_cast<std::uint8_t>(r.internal_key.size()));
    }
    p.insert(p.end(), r.internal_key.begin(), r.internal_key.end());
    // The rows built here are far shorter than 128 bytes, so their length is a one-byte varint as
    // well.
    p.push_back(static_cast<std::uint8_t>(row.size()));
    p.insert(p.end(), row.begin(), row.end());
    return p;
  };
  // A compact row is a version byte, a flag byte, an 8-byte timestamp, then the expiry if flag 2
  // is set, and the value to the end. Flag 1 marks a tombstone. The key and commit version are
  // left out, since the internal key beside the row has them.
  auto row = [](std::uint8_t version, std::uint8_t flags, std::string_view tail) {
    Bytes b{version, flags};
    put_u64_le(b, 90);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  Bytes expiry_zero = row(2, 2, "");
  put_u64_le(expiry_zero, 0);
  struct Case {
    const char* name;
    Bytes payload;
    std::string error;
  };
  // Lengths must be in their shortest form: k | 0x80 followed by 0 means the same k in two bytes
  // and is refused, as is a varint of six bytes. The expiry flag with a zero expiry is likewise
  // refused, so a row without expiry is written one way.
  const Case cases[] = {
      {"well formed", block(live, row(2, 0, "xy")), "ok"},
      {"marker", block(tomb, row(2, 1, "")), "ok"},
      {"marker with a value", block(tomb, row(2, 1, "z")), "tombstone row must not carry value"},
      {"marker with an expiry", block(tomb, row(2, 3, "12345678")), "tombstone row must not carry expiry"},
      {"unknown row flag", block(live, row(2, 4, "xy")), "storage_row flags 0x00000004 are unsupported"},
      {"plain row in a compact block", block(live, row(1, 0, "xy")), "storage_row version 1 is unsupported"},
      {"expiry flag with a zero expiry", block(live, expiry_zero), "expiry value is invalid"},
      {"row cut inside its timestamp", block(live, Bytes{2, 0, 1, 2}), "storage_row needs 10 bytes; found 4"},
      {"padded key length", block(live, row(2, 0, "xy"), Bytes{static_cast<std::uint8_t>(k | 0x80), 0}),
       "internal_key_len length is invalid"},
      {"six-byte key length", block(live, row(2, 0, "xy"), Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "internal_key_len length is invalid"},
      {"zero count", [&] { Bytes p = block(live, row(2, 0, "xy")); p[4] = 0; return p; }(),
       "entry_count length is invalid"},
      {"tag alone", [] { Bytes p; put_u32_le(p, kCompactDataBlockTag); return p; }(),
       "table_data_block needs 8 bytes; found 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table_outcome(verify_data_block_rows(c.payload)), c.error);
    EXPECT_EQ(walk_outcome(c.payload), c.error);
    const bool framing_ok = data_block_entry_offsets(c.payload).has_value();
    DataBlockEntryView view;
    // The view is asked for after the framing has passed, because offset 8 is an entry start only
    // in a block whose entries can be listed. Row faults that leave the framing intact must then
    // be caught by the view itself.
    const bool viewed = framing_ok && view_data_block_entry(c.payload, 8, view);
    EXPECT_EQ(viewed, c.error == "ok");
  }
  Bytes trailing = block(live, row(2, 0, "xy"));
  trailing.push_back(0);
  EXPECT_EQ(table_outcome(verify_data_block_rows(trailing)), "table_data_block has 1 trailing bytes");
}

// The entry starts the checking walk notes on a miss are what later hits
// search the cached block by: the same as a separate pass finds, and leading
// to the same row (or none) for keys before, inside, between and after.
TEST(TableBlocks, OffsetsNotedByTheCheckingWalkServeTheSearchByOffsets) {
  std::vector<KeyedRow> rows{make_row("b", 9, "x"), make_row("b", 4, "yy"), make_row("d", 2, "zzz"),
                             make_row("f", 7, "w")};
  for (const DataBlockLayout layout : {DataBlockLayout::Plain, DataBlockLayout::Compact}) {
  SCOPED_TRACE(layout == DataBlockLayout::Plain ? "plain" : "compact");
  auto block = encode_data_block(rows, layout);
  ASSERT_TRUE(block.has_value());
  // The key range and the count of 4 are those of the block, as the checking walk compares the
  // block with its index entry.
  TableIndexEntry e = *new_table_index_entry(block->first_key, block->last_key, 0, 1, 4);
  const auto listed = data_block_entry_offsets(block->payload);
  ASSERT_TRUE(listed.has_value());
  Bytes separate;
  for (std::uint32_t o : *listed) put_u32_le(separate, o);
  struct Probe {
    std::string key;
    std::optional<std::uint64_t> max_version;
    std::optional<std::uint64_t> found_version;
  };
  // Asking "b" with a limit of 5 passes over version 9 and finds 4. With a limit of 3 no version
  // of "b" is old enough, and the next entry belongs to "d", so nothing may be returned.
  const Probe probes[] = {{"a", std::nullopt, std::nullopt}, {"b", std::nullopt, 9}, {"b", 5, 4},
                          {"b", 3, std::nullopt},            {"c", std::nullopt, std::nullopt},
                          {"d", std::nullopt, 2},            {"f", 7, 7},
                          {"g", std::nullopt, std::nullopt}};
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.key);
    const Bytes physical = encode_physical_key(table_pkey(p.key));
    Bytes seek = physical;
    // Versions are stored inverted and big-endian, so newer ones sort first bytewise: ~5 lies
    // after ~9 and before ~4. With no limit the suffix is 0, which sorts ahead of the versions
    // used here and so lands on the newest.
    append_u64_be(seek, p.max_version ? ~*p.max_version : 0);
    const DataBlockProbe probe{seek, physical, p.max_version, std::nullopt};
    Bytes noted{0xAA};  // appended after what the buffer held
    auto walked = find_in_data_block(e, block->payload, probe, &noted);
    ASSERT_TRUE(walked.has_value());
    ASSERT_EQ(noted.front(), 0xAA);
    // The walk has to note the starts of the whole block even when the wanted row comes first or
    // is absent; a partial list would make later searches miss rows.
    EXPECT_EQ(Bytes(noted.begin() + 1, noted.end()), separate);
    std::vector<std::uint32_t> offsets;
    // Offsets are 4-byte little-endian numbers beginning at 1, behind the marker byte.
    for (std::size_t i = 1; i + 4 <= noted.size(); i += 4) offsets.push_back(get_u32_le(noted.data() + i));
    auto searched = find_in_data_block_by_offsets(block->payload, offsets, probe);
    ASSERT_TRUE(searched.has_value());
    ASSERT_EQ(walked->row.has_value(), p.found_version.has_value());
    ASSERT_EQ(searched->row.has_value(), p.found_version.has_value());
    if (p.found_version) {
      EXPECT_EQ(walked->row->commit_version, *p.found_version);
      EXPECT_EQ(*searched->row, *walked->row);
      // The row is also compared with the one originally written, because the two searches could
      // agree with each other and still both be wrong.
      EXPECT_EQ(*walked->row, rows[static_cast<std::size_t>(std::find_if(rows.begin(), rows.end(), [&](const KeyedRow& r) {
                                                               return r.row.key == table_pkey(p.key) &&
                                                                      r.row.commit_version == *p.found_version;
                                                             }) - rows.begin())].row);
    }
  }
  }
}

TEST(TableBlocks, IndexedBlockReadChecksItsEntry) {
  std::vector<KeyedRow> rows{make_row("a", 2, "x"), make_row("b", 2, "y")};
  auto block = encode_data_block(rows);
  const Bytes frame = *encode_block_frame(block->payload, false, BlockKind::Data);
  TableIndexEntry e = *new_table_index_entry(block->first_key, block->last_key, 64,
                                             static_cast<std::uint32_t>(frame.size()), 2);
  EXPECT_EQ(decode_indexed_data_block(e, frame)->size(), 2u);
  TableIndexEntry too_many = e;
  // The frame and block are intact, so the fault lies in the index entry: it promises 3 rows and
  // the block holds 2.
  too_many.row_count = 3;
  EXPECT_EQ(table_outcome(decode_indexed_data_block(too_many, frame)), "index_row_count value is invalid");
  TableIndexEntry longer = e;
  // The entry's length must equal the size of the frame handed in, and being off by one is already
  // refused.
  longer.block_frame_len += 1;
  EXPECT_EQ(table_outcome(decode_indexed_data_block(longer, frame)), "block_frame_len length is invalid");
}

}  // namespace
}  // namespace velmor::storage
