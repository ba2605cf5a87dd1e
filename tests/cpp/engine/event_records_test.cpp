// The stored forms of the event log: the event hash, the version 2 record
// with its hash block, version 1 records, and the 51-byte log head (and the
// version 1 head it replaces). Damaged values must fail with their fixed
// data-loss messages, never read as something else.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/normalize.h"
#include "core/json/writer.h"
#include "engine/codec/event_records.h"
#include "event_test_support.h"

namespace velmor::engine::testing {
namespace {

// A fixed result for the first test below. It would expose a change of the hash layout even if the
// independent hash of the test support changed in the same way.
constexpr std::string_view kWorkedExampleHash = "64fbdaea637fa33341231013f8b54b6c277057d23bcc8e1e4c83873ae05fe6e4";

storage::Bytes bytes(std::string_view text) { return storage::bytes_of(text); }

// The hash block is 65 bytes: one version byte and two hashes of 32. A shorter value must not be
// passed, as the start would lie past the end.
std::string body_of(const storage::Bytes& value) {
  return std::string(value.begin() + static_cast<std::ptrdiff_t>(kEventRecordHashBlockBytes), value.end());
}

// A consistent record: its hash computed from its fields.
StoredEventRecord sealed(std::uint64_t sequence, std::string type, std::string_view payload_text,
                         std::uint64_t timestamp, EventHash previous = {}) {
  // The hash stays zero until the other fields are final. The type is moved into the record here,
  // so the hash below has to read it from the record and not from the parameter.
  StoredEventRecord record{std::move(type), payload(payload_text), sequence, timestamp, previous, {}};
  json::normalize_dynamic(record.payload);  // as a stored payload reads back
  record.hash = compute_event_hash(sequence, record.event_type, record.payload, timestamp, previous).value();
  return record;
}

// A version 2 value with the given hash block and body text.
storage::Bytes v2_value(const EventHash& previous, const EventHash& hash, std::string_view body) {
  // Puts the version at byte 0, the previous hash at 1 to 32, the record's own hash at 33 to 64
  // and the body from 65 on. Nothing is checked, so tests can pair a body with a hash that does
  // not fit it.
  storage::Bytes value{kEventRecordFormatV2};
  value.insert(value.end(), previous.begin(), previous.end());
  value.insert(value.end(), hash.begin(), hash.end());
  value.insert(value.end(), body.begin(), body.end());
  return value;
}

// Writes a hash as a JSON array of count numbers. A count below 32 cuts the hash short and one
// above it pads with zeros, which gives the arrays of wrong length that the version 1 cases need.
std::string json_bytes(const EventHash& hash, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ",";
    out += std::to_string(i < hash.size() ? hash[i] : 0);
  }
  return out + "]";
}

// Builds the body by pasting text, so the event type must need no JSON escapes. The payload text
// is separate from record.payload and may differ from it, in member order for example, while the
// hashes still come from the record.
std::string v1_body(const StoredEventRecord& record, std::string_view payload_text, std::size_t previous_count = 32,
                     std::size_t hash_count = 32) {
  return "{\"sequence\":" + std::to_string(record.sequence) + ",\"event_type\":\"" + record.event_type +
         "\",\"payload\":" + std::string(payload_text) + ",\"timestamp\":" + std::to_string(record.timestamp) +
         ",\"previous_hash\":" + json_bytes(record.previous_hash, previous_count) +
         ",\"hash\":" + json_bytes(record.hash, hash_count) + "}";
}

// Version 1 has no binary hash block: the JSON body, which carries both hashes, follows the
// version byte at once.
storage::Bytes v1_value(std::string_view body) {
  return storage::bytes_of(std::string(1, static_cast<char>(kEventRecordFormatV1)) + std::string(body));
}

void expect_record_error(const std::expected<StoredEventRecord, EngineError>& result, std::string_view message) {
  ASSERT_FALSE(result.has_value()) << "expected: " << message;
  EXPECT_EQ(result.error().code(), "data_loss.engine.event_record");
  EXPECT_EQ(result.error().message(), message);
}

TEST(EventHash, WorkedExampleMatchesTheLayoutAndEveryFieldCounts) {
  const json::Value login = payload(R"({"n":1})");
  const EventHash zero{};
  const EventHash hash = compute_event_hash(0, "login", login, 256, zero).value();
  EXPECT_EQ(hex(hash), kWorkedExampleHash);
  // The second computation comes from the test support, so a mistake in the codec's own layout
  // does not confirm itself.
  EXPECT_EQ(hash, independent_event_hash(0, "login", 256, R"({"n":1})", zero));

  EventHash one{};
  // Changes only the last byte of the previous hash, so a hash that left out the end of that field
  // would be noticed.
  one[31] = 1;
  // Each line changes one input and keeps the others: the sequence from 0 to 1, one letter of the
  // type at the same length, the timestamp from 256 to 257, the payload number, then the previous
  // hash.
  EXPECT_NE(compute_event_hash(1, "login", login, 256, zero).value(), hash);
  EXPECT_NE(compute_event_hash(0, "logon", login, 256, zero).value(), hash);
  EXPECT_NE(compute_event_hash(0, "login", login, 257, zero).value(), hash);
  EXPECT_NE(compute_event_hash(0, "login", payload(R"({"n":2})"), 256, zero).value(), hash);
  EXPECT_NE(compute_event_hash(0, "login", login, 256, one).value(), hash);
}

TEST(EventHash, PayloadIsHashedAsItsCanonicalCompactText) {
  const EventHash zero{};
  const EventHash sorted = compute_event_hash(3, "t", payload(R"({"a":1,"b":{"c":[1,2],"d":null}})"), 9, zero).value();
  // Member order, whitespace and repeated keys of the caller's text do not
  // matter: a repeated key keeps its last value, as a stored payload does.
  for (std::string_view text : {R"({"b":{"d":null,"c":[1,2]},"a":1})",
                                " { \"a\" : 1 ,\n \"b\" : { \"c\" : [ 1 , 2 ] , \"d\" : null } } ",
                                R"({"a":0,"b":{"c":[1,2],"d":null},"a":1})"}) {
    EXPECT_EQ(compute_event_hash(3, "t", payload(text), 9, zero).value(), sorted) << text;
  }
  // Pins the form that is hashed: members sorted at both levels and no whitespace. Without this
  // check the texts above could agree with each other on some other form.
  EXPECT_EQ(sorted, independent_event_hash(3, "t", 9, R"({"a":1,"b":{"c":[1,2],"d":null}})", zero));
}

// Events of every size hash as the layout above, short ones and long ones
// alike (whatever way the digest is fed), and with long event types too.
TEST(EventHash, EverySizeOfEventHashesAsTheLayout) {
  EventHash previous{};
  previous[0] = 7;
  // A type of 300 bytes is longer than a stored record may carry, but computing a hash does not
  // apply that limit.
  for (const std::size_t type_length : {std::size_t{1}, std::size_t{300}}) {
    const std::string type(type_length, 't');
    // The text around the x run takes 8 bytes, so the payload grows one byte at a time from 8 to
    // 1108 and no size between is skipped.
    for (std::size_t length = 0; length <= 1100; ++length) {
      const std::string text = R"({"s":")" + std::string(length, 'x') + R"("})";
      // The sequence and timestamp follow the length, so the numeric fields change from round to
      // round as well.
      const EventHash hash = compute_event_hash(length, type, payload(text), length * 3, previous).value();
      // ASSERT stops at the first mismatch. The two lengths printed with it identify the event,
      // and thousands of repeated failures are avoided.
      ASSERT_EQ(hash, independent_event_hash(length, type, length * 3, text, previous)) << type_length << " " << length;
    }
  }
}

TEST(EventHash, APayloadWithoutJsonFormCannotBeHashed) {
  json::Object members;
  // JSON has no spelling for infinity, so the value is built by hand instead of being parsed from
  // text.
  members.emplace_back("x", json::Value(std::numeric_limits<double>::infinity()));
  auto hash = compute_event_hash(0, "t", json::Value(std::move(members)), 1, EventHash{});
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error().code(), "invalid_argument.engine.event_payload");
  // Only the start of the message is fixed here; the reason after it is left open.
  EXPECT_TRUE(hash.error().message().starts_with("event payload cannot be hashed: ")) << hash.error().message();
}

TEST(EventRecordCodec, VersionTwoValueIsTheHashBlockThenTheCompactBody) {
  EventHash previous{};
  // A non-zero filler, so a previous hash that was dropped or written in the wrong place would not
  // pass as zeros.
  previous.fill(0xAB);
  // The type needs escapes, and the payload has its members out of order and a letter outside
  // ASCII. The expected body below shows what the writer does with each.
  const StoredEventRecord record = sealed(7, "user\n\"signup\"", R"({"z":[1.5,true],"a":"é"})", 1000, previous);
  const storage::Bytes value = encode_stored_event_record(record).value();

  ASSERT_GT(value.size(), kEventRecordHashBlockBytes);
  EXPECT_EQ(value[0], 0x02);
  EXPECT_TRUE(std::equal(previous.begin(), previous.end(), value.begin() + 1));
  // Offset 33 is the version byte plus the 32 bytes of the previous hash.
  EXPECT_TRUE(std::equal(record.hash.begin(), record.hash.end(), value.begin() + 33));
  // The body holds no hashes. The payload members come out sorted, é stays as its UTF-8 bytes, and
  // the newline and quotes of the type are escaped.
  EXPECT_EQ(body_of(value),
            R"({"sequence":7,"event_type":"user\n\"signup\"","payload":{"a":"é","z":[1.5,true]},"timestamp":1000})");

  EXPECT_EQ(decode_stored_event_record(7, value).value(), record);
}

TEST(EventRecordCodec, RecordsAppendedToOneBufferAreTheValuesTheWriterReturns) {
  // A bulk writer gathers records one after another in one buffer: each
  // must be byte for byte the value written alone, with the same hash, and
  // leave what the buffer held before it untouched.
  EventHash previous{};
  previous.fill(0x5C);
  // The last type starts with a NUL byte, so its length is given explicitly; a plain literal would
  // end at once. That case also takes the largest sequence and timestamp and a negative zero.
  const struct {
    std::uint64_t sequence;
    std::string_view type;
    std::string_view payload_text;
    std::uint64_t timestamp;
  } cases[] = {
      {0, "t", "{}", 1},
      {7, "user\n\"signup\"", R"({"a":"é","z":[1.5,true]})", 1000},
      {std::numeric_limits<std::uint64_t>::max(), std::string_view("\0x", 2), R"({"n":-0.0})",
       std::numeric_limits<std::uint64_t>::max()},
  };
  // The buffer starts with four foreign bytes, which the appends must leave in place.
  std::string buffer = "kept";
  std::vector<storage::Bytes> alone;
  std::vector<std::size_t> ends;
  for (const auto& c : cases) {
    const NewEventRecord expected =
        encode_new_event_record_text(c.sequence, c.type, c.payload_text, c.timestamp, previous).value();
    const EventHash hash =
        append_new_event_record_text(buffer, c.sequence, c.type, c.payload_text, c.timestamp, previous).value();
    EXPECT_EQ(hash, expected.hash) << c.type;
    alone.push_back(expected.value);
    // Notes where each record ends. The records carry no length of their own, so these offsets are
    // what cuts the buffer apart again below.
    ends.push_back(buffer.size());
    // Each record links to the one before it. The update comes after both writers have run, so
    // they work from the same previous hash.
    previous = hash;
  }
  ASSERT_TRUE(buffer.starts_with("kept"));
  // Skips the four bytes of the starting text.
  std::size_t start = 4;
  for (std::size_t i = 0; i < alone.size(); ++i) {
    // The slices are compared after the last append, so a later record that overwrote an earlier
    // one would show up as well.
    EXPECT_EQ(bytes(std::string_view(buffer).substr(start, ends[i] - start)), alone[i]) << i;
    start = ends[i];
  }
  EXPECT_EQ(decode_stored_event_record(7, alone[1]).value().payload, payload(R"({"a":"é","z":[1.5,true]})"));
}

TEST(EventRecordCodec, NewRecordBodiesAreTheCompactTextWhetherOrNotTheTypeNeedsEscapes) {
  // Types with nothing to escape are laid out apart from the others: both
  // must give the one text a reader parses back.
  const struct {
    std::uint64_t sequence;
    std::string_view type;
    std::string_view payload_text;
    std::uint64_t timestamp;
    std::string_view body;
  } cases[] = {
      {0, "t", "{}", 0, R"({"sequence":0,"event_type":"t","payload":{},"timestamp":0})"},
      {std::numeric_limits<std::uint64_t>::max(), "é/type 1", R"({"a":[1,"x"]})", 1234567890123456,
       R"({"sequence":18446744073709551615,"event_type":"é/type 1","payload":{"a":[1,"x"]},"timestamp":1234567890123456})"},
      {10, "a\"b\\c\x01", R"({"n":1})", 99, R"({"sequence":10,"event_type":"a\"b\\c\u0001","payload":{"n":1},"timestamp":99})"},
  };
  EventHash previous{};
  previous.fill(0x3D);
  for (const auto& c : cases) {
    const NewEventRecord record =
        encode_new_event_record_text(c.sequence, c.type, c.payload_text, c.timestamp, previous).value();
    ASSERT_EQ(record.value[0], 0x02);
    EXPECT_TRUE(std::equal(previous.begin(), previous.end(), record.value.begin() + 1)) << c.type;
    EXPECT_TRUE(std::equal(record.hash.begin(), record.hash.end(), record.value.begin() + 33)) << c.type;
    // Comparing the raw text matters because a decoder would also accept other spellings of the
    // same body.
    EXPECT_EQ(body_of(record.value), c.body);
    // Decoding recomputes the hash from the parsed fields, so success also shows that the stored
    // hash belongs to this text.
    const auto decoded = decode_stored_event_record(c.sequence, record.value);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    EXPECT_EQ(decoded->event_type, c.type);
    EXPECT_EQ(decoded->timestamp, c.timestamp);
  }
}

TEST(EventRecordCodec, ARepeatedPayloadKeyIsStoredAsItWillReadBack) {
  // The writer stores the canonical payload, so the hash stored with it is
  // the one a reader recomputes.
  StoredEventRecord record{"t", payload(R"({"a":1,"a":2})"), 0, 5, {}, {}};
  // Unlike in sealed, the payload is not normalized first. Hashing and writing must each reduce it
  // to the last value of a, or the decoding below would find a hash that does not match.
  record.hash = compute_event_hash(0, "t", record.payload, 5, {}).value();
  const storage::Bytes value = encode_stored_event_record(record).value();
  EXPECT_EQ(body_of(value), R"({"sequence":0,"event_type":"t","payload":{"a":2},"timestamp":5})");
  auto decoded = decode_stored_event_record(0, value);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(decoded->payload, payload(R"({"a":2})"));
}

TEST(EventRecordCodec, TheWriterStoresTheHashesItIsGiven) {
  StoredEventRecord record = sealed(0, "t", "{}", 1);
  // Overwrites the correct hash after sealing. The writer must copy it unchanged into byte 33 and
  // onward and leave it to the reader to notice the mismatch.
  record.hash.fill(0x11);
  const storage::Bytes value = encode_stored_event_record(record).value();
  EXPECT_EQ(value[33], 0x11);
  expect_record_error(decode_stored_event_record(0, value), "stored event hash does not match its content");
}

TEST(EventRecordCodec, DamagedValuesFailWithTheirOwnMessage) {
  const StoredEventRecord record = sealed(4, "login", R"({"n":1})", 256);
  const std::string good_body = R"({"sequence":4,"event_type":"login","payload":{"n":1},"timestamp":256})";
  // The undamaged value has to decode first. Only then can a failure below be put down to the
  // change its case makes.
  ASSERT_TRUE(decode_stored_event_record(4, v2_value(record.previous_hash, record.hash, good_body)).has_value());

  // Records whose own hash is right but whose fields break a rule.
  const StoredEventRecord empty_type = sealed(4, "", R"({"n":1})", 256);
  // At 257 bytes the type is too long for the reader, while hashing and writing still accept it.
  const StoredEventRecord long_type = sealed(4, std::string(257, 'x'), R"({"n":1})", 256);
  const StoredEventRecord array_payload = sealed(4, "login", "[1]", 256);

  struct Case {
    std::string name;
    storage::Bytes value;
    std::string message;
  };
  // The messages also fix the order of the checks. An empty value fails on its version, not on its
  // length; 64 bytes of 0x02 have a known version but are one short of the hash block. A changed
  // sequence would break the hash too, yet the row key message is the one expected. The last three
  // values carry matching hashes, so nothing but the broken rule can refuse them.
  const std::vector<Case> cases = {
      {"empty value", {}, "stored event record has an unknown format version"},
      {"version 3", v2_value(record.previous_hash, record.hash, good_body), ""},
      {"body without version byte", bytes(good_body), "stored event record has an unknown format version"},
      {"64 bytes", storage::Bytes(64, 0x02), "stored event record is shorter than its hash block"},
      {"changed timestamp",
       v2_value(record.previous_hash, record.hash,
                R"({"sequence":4,"event_type":"login","payload":{"n":1},"timestamp":257})"),
       "stored event hash does not match its content"},
      {"changed payload",
       v2_value(record.previous_hash, record.hash,
                R"({"sequence":4,"event_type":"login","payload":{"n":2},"timestamp":256})"),
       "stored event hash does not match its content"},
      {"changed previous hash", v2_value(EventHash{1}, record.hash, good_body),
       "stored event hash does not match its content"},
      {"changed sequence",
       v2_value(record.previous_hash, record.hash,
                R"({"sequence":5,"event_type":"login","payload":{"n":1},"timestamp":256})"),
       "stored event sequence does not match its row key"},
      {"empty type", encode_stored_event_record(empty_type).value(), "stored event type violates engine limits"},
      {"type of 257 bytes", encode_stored_event_record(long_type).value(), "stored event type violates engine limits"},
      {"array payload", encode_stored_event_record(array_payload).value(),
       "stored event payload violates engine limits"},
  };
  // Each case is copied, because the version 3 case is patched before use.
  for (Case c : cases) {
    if (c.name == "version 3") {
      // The value was built as a valid version 2 record, so the version byte is its only fault.
      c.value[0] = 0x03;
      c.message = "stored event record has an unknown format version";
    }
    SCOPED_TRACE(c.name);
    expect_record_error(decode_stored_event_record(4, c.value), c.message);
  }
}

// The text reader used by exports must accept and refuse exactly what the
// full reader does, with the same message, and give the payload as the text
// that writing the full reader's tree gives.
TEST(EventRecordCodec, TextReaderMatchesTheFullReader) {
  const StoredEventRecord record = sealed(4, "login", R"({"n":1,"s":"caf\u00e9","z":[1.5,null]})", 256);
  // The same payload as above in the writer's own form: é as bytes instead of an escape. Together
  // with the record's hash it makes a hand-built value that should equal the written one.
  const std::string payload_text = R"({"n":1,"s":"café","z":[1.5,null]})";
  // The tail includes the closing brace, so a case can change the timestamp, the end of the body
  // or both.
  const auto body = [](std::string_view type, std::string_view payload, std::string_view tail = "256}") {
    return R"({"sequence":4,"event_type":")" + std::string(type) + R"(","payload":)" + std::string(payload) +
           R"(,"timestamp":)" + std::string(tail);
  };
  // A record whose hash covers the stored payload text as it stands.
  const auto hashed = [&](std::string_view type, std::string_view stored_payload) {
    // The hash covers the normalized payload while the body keeps the text as given. For
    // {"b":1,"a":2} the hash is that of the sorted form, so the record is valid although its text
    // is not in the form the writer gives.
    const StoredEventRecord other = sealed(4, std::string(type), stored_payload, 256);
    return v2_value(other.previous_hash, other.hash, body(type, stored_payload));
  };
  const StoredEventRecord escaped_type = sealed(4, "a\"b", "{}", 256);
  const StoredEventRecord empty_type = sealed(4, "", R"({"n":1})", 256);
  const StoredEventRecord array_payload = sealed(4, "login", "[1]", 256);
  const StoredEventRecord v1 = sealed(4, "login", R"({"b":1,"a":2})", 256);
  // Timestamps around the sixteen digits of the present era.
  const auto stamped = [](std::uint64_t timestamp) {
    // The hash is computed for the timestamp passed in, so these records are consistent and test
    // only how the digits are read.
    return encode_stored_event_record(sealed(4, "login", R"({"n":1})", timestamp)).value();
  };
  const auto stamped_text = [&](std::string_view digits) {
    // The hash belongs to 1797531127786880 whatever digits go into the body. Those digits should
    // read back, while 1797531127786881 is well formed but cannot match the hash.
    const StoredEventRecord other = sealed(4, "login", R"({"n":1})", 1797531127786880);
    return v2_value(other.previous_hash, other.hash, body("login", R"({"n":1})", std::string(digits) + "}"));
  };
  // No case states whether it should be accepted, since the full reader decides that below.
  // Several sit on an edge: 999999999999999 and 10000000000000000 lie just outside sixteen digits,
  // the colon is the byte right after 9, and 18446744073709551616 is one more than a u64 holds.
  const std::vector<std::pair<std::string, storage::Bytes>> cases = {
      {"written", encode_stored_event_record(record).value()},
      {"sixteen-digit timestamp", stamped(1797531127786880)},
      {"smallest sixteen-digit timestamp", stamped(1000000000000000)},
      {"largest sixteen-digit timestamp", stamped(9999999999999999)},
      {"fifteen-digit timestamp", stamped(999999999999999)},
      {"seventeen-digit timestamp", stamped(10000000000000000)},
      {"largest timestamp", stamped(UINT64_MAX)},
      {"zero timestamp", stamped(0)},
      {"sixteen digits, the hashed ones", stamped_text("1797531127786880")},
      {"sixteen digits, another value", stamped_text("1797531127786881")},
      {"sixteen digits led by a zero", stamped_text("0797531127786880")},
      {"sixteen digits and a letter", stamped_text("179753112778688a")},
      {"sixteen bytes, one a colon", stamped_text("17975311:7786880")},
      {"hand-built, same bytes", v2_value(record.previous_hash, record.hash, body("login", payload_text))},
      {"escaped type", encode_stored_event_record(escaped_type).value()},
      {"escape in the payload", hashed("t", R"({"a":"x\ny"})")},
      {"members out of order", hashed("t", R"({"b":1,"a":2})")},
      {"a repeated member", hashed("t", R"({"a":1,"a":2})")},
      {"whitespace in the payload", hashed("t", R"({"a": 1})")},
      {"number in another form", hashed("t", R"({"a":1.50})")},
      {"empty payload object", hashed("t", "{}")},
      {"changed payload", v2_value(record.previous_hash, record.hash, body("login", R"({"n":2,"s":"café","z":[1.5,null]})"))},
      {"changed previous hash", v2_value(EventHash{1}, record.hash, body("login", payload_text))},
      {"changed sequence", v2_value(record.previous_hash, record.hash,
                                    R"({"sequence":5,"event_type":"login","payload":{"n":1},"timestamp":256})")},
      {"sequence with a leading zero", v2_value(record.previous_hash, record.hash,
                                                R"({"sequence":04,"event_type":"login","payload":{"n":1},"timestamp":256})")},
      {"sequence with more digits", v2_value(record.previous_hash, record.hash,
                                             R"({"sequence":40,"event_type":"login","payload":{"n":1},"timestamp":256})")},
      {"sequence as text", v2_value(record.previous_hash, record.hash,
                                    R"({"sequence":"4","event_type":"login","payload":{"n":1},"timestamp":256})")},
      {"control byte in the type", hashed("lo\x01gin", R"({"n":1})")},
      {"blank type", hashed(" ", R"({"n":1})")},
      {"type of 257 bytes", hashed(std::string(257, 't'), R"({"n":1})")},
      {"timestamp with a leading zero", v2_value(record.previous_hash, record.hash, body("login", payload_text, "0256}"))},
      {"timestamp past u64", v2_value(record.previous_hash, record.hash, body("login", payload_text, "18446744073709551616}"))},
      {"text after the body", v2_value(record.previous_hash, record.hash, body("login", payload_text) + " ")},
      {"no timestamp", v2_value(record.previous_hash, record.hash, R"({"sequence":4,"event_type":"login","payload":{"n":1}})")},
      {"payload ends the body", v2_value(record.previous_hash, record.hash, body("login", R"({"n":1},"timestamp":256)", "}"))},
      {"damaged byte in the payload", hashed("t", "{\"a\":\"\xFF\"}")},
      {"damaged byte in the type", v2_value(record.previous_hash, record.hash, body("lo\xC3gin", payload_text))},
      {"empty type", encode_stored_event_record(empty_type).value()},
      {"array payload", encode_stored_event_record(array_payload).value()},
      {"version 1", v1_value(v1_body(v1, R"({"b":1,"a":2})"))},
      {"64 bytes", storage::Bytes(64, 0x02)},
      {"empty value", {}},
  };
  // Each case is read alone, then by a reader of many records that has
  // passed no type yet, then twice in a row by one reader that keeps the
  // last type passed from record to record: a type that failed the rule
  // must fail again right after, and one that passed changes nothing.
  enum class Reader { Alone, Fresh, InTurn };
  struct Read {
    std::string name;
    // Points into cases, which is const and outlives the reads, so the values are not copied for
    // each way of reading.
    const storage::Bytes* value;
    Reader reader;
  };
  std::vector<Read> reads;
  // Each case ends up in four reads: alone, fresh, and twice in turn.
  for (const auto& [name, value] : cases) reads.push_back({name, &value, Reader::Alone});
  for (const auto& [name, value] : cases) reads.push_back({name + ", first of a read", &value, Reader::Fresh});
  // The two reads of a case are queued side by side. The second one therefore meets the remembered
  // type just as the first one left it.
  for (const auto& [name, value] : cases) {
    reads.push_back({name + ", read in turn", &value, Reader::InTurn});
    reads.push_back({name + ", read again", &value, Reader::InTurn});
  }
  // Declared outside the loop, so it carries the type from one read in turn to the next, across
  // cases as well.
  std::string passed_type;
  for (const Read& read : reads) {
    const storage::Bytes& value = *read.value;
    SCOPED_TRACE(read.name);
    // New for each read, so nothing left by the record before can reach this one. Both are
    // declared before the result and so outlive it.
    StoredEventRecord fallback;
    std::string scratch;
    std::string fresh_type;
    // Without the last argument the reader remembers no type. With it, the string passed in holds
    // the last type that met the rule.
    auto text = read.reader == Reader::Alone ? decode_stored_event_text(4, value, fallback, scratch)
                : read.reader == Reader::Fresh
                    ? decode_stored_event_text(4, value, fallback, scratch, &fresh_type)
                    : decode_stored_event_text(4, value, fallback, scratch, &passed_type);
    auto full = decode_stored_event_record(4, value);
    // The readers must agree on the verdict before either result is opened; otherwise the lines
    // below could take a value or an error that is not there.
    ASSERT_EQ(text.has_value(), full.has_value()) << (full ? "" : full.error().message());
    if (!full) {
      EXPECT_EQ(text.error().code(), full.error().code());
      EXPECT_EQ(text.error().message(), full.error().message());
      // A refused record has no fields to compare.
      continue;
    }
    std::string written;
    // Sorted keys give the stored form, so the payload text must match it even when the record
    // held whitespace, an escape or another member order.
    json::write_value(written, full->payload, /*sort_keys=*/true);
    EXPECT_EQ(text->payload, written);
    EXPECT_EQ(text->event_type, full->event_type);
    EXPECT_EQ(text->sequence, full->sequence);
    EXPECT_EQ(text->timestamp, full->timestamp);
    EXPECT_EQ(text->previous_hash, full->previous_hash);
    EXPECT_EQ(text->hash, full->hash);
  }
}

TEST(EventRecordCodec, UnreadableBodiesReportTheReaderMessage) {
  const StoredEventRecord record = sealed(0, "t", "{}", 1);
  struct Case {
    std::string body;
    std::string fragment;
  };
  // Each body breaks the JSON syntax or the shape of the record. The fragment is the part of the
  // message that names the fault: three elements where four are needed, or -1 for an unsigned
  // number.
  const std::vector<Case> cases = {
      {"", "EOF"},  // exactly the 65-byte hash block
      {R"({"sequence":0,"event_type":"t","payload":{}})", "missing field `timestamp`"},
      {R"({"sequence":0,"sequence":0,"event_type":"t","payload":{},"timestamp":1})", "duplicate field `sequence`"},
      {R"({"sequence":0,"event_type":"t","payload":{},"timestamp":1} x)", "trailing characters"},
      {R"([0,"t",{}])", "invalid length 3, expected struct StoredEventRecordBody with 4 elements"},
      {R"({"sequence":-1,"event_type":"t","payload":{},"timestamp":1})", "invalid value"},
      {R"({"sequence":"0","event_type":"t","payload":{},"timestamp":1})", "invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The hash does not belong to some of these bodies, but that does not matter: the body cannot
    // be read, and this is the error that must be reported.
    auto decoded = decode_stored_event_record(0, v2_value(record.previous_hash, record.hash, c.body));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().code(), "data_loss.engine.event_record");
    EXPECT_TRUE(decoded.error().message().starts_with("stored event record cannot be decoded: ")) << decoded.error().message();
    EXPECT_NE(decoded.error().message().find(c.fragment), std::string::npos) << decoded.error().message();
    // The message also has to say where in the body the reader stopped.
    EXPECT_NE(decoded.error().message().find(" at line "), std::string::npos) << decoded.error().message();
  }
}

TEST(EventRecordCodec, BodyReadsInArrayFormAndDropsUnknownMembers) {
  const StoredEventRecord record = sealed(2, "t", R"({"k":"v"})", 30);
  // The array form gives the members by position: sequence, type, payload, timestamp. In the
  // second body the hash member is unknown to version 2, so its two numbers are dropped and the
  // hashes come from the block. Whitespace around the body is allowed.
  for (std::string_view body : {R"([2,"t",{"k":"v"},30])",
                                R"({"hash":[1,2],"sequence":2,"event_type":"t","payload":{"k":"v"},"timestamp":30,"x":{"y":[]}})",
                                " {\"sequence\":2,\"event_type\":\"t\",\"payload\":{\"k\":\"v\"},\"timestamp\":30}\n\t "}) {
    auto decoded = decode_stored_event_record(2, v2_value(record.previous_hash, record.hash, body));
    ASSERT_TRUE(decoded.has_value()) << body << ": " << decoded.error().display();
    // The whole record is compared, so a dropped member that leaked into a field would be noticed.
    EXPECT_EQ(*decoded, record);
  }
}

TEST(EventRecordCodec, VersionOneRecordsReadAsTheSameEventAndRewriteAsVersionTwo) {
  EventHash previous{};
  previous.fill(7);
  const StoredEventRecord record = sealed(9, "login", R"({"b":2,"a":1})", 77, previous);
  // The payload keeps its unsorted text here, while the record's hash was computed from the sorted
  // form. The reader must sort before it checks the hash.
  const storage::Bytes v1 = v1_value(v1_body(record, R"({"b":2,"a":1})"));

  auto decoded = decode_stored_event_record(9, v1);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
  EXPECT_EQ(*decoded, record);
  // The same event written as version 2 must decode to an equal record, so callers cannot tell
  // which version was stored.
  EXPECT_EQ(*decoded, decode_stored_event_record(9, encode_stored_event_record(record).value()).value());
  // Writing gives version 2 even for a record that was read from version 1.
  EXPECT_EQ(encode_stored_event_record(*decoded).value()[0], 0x02);

  struct Case {
    std::string body;
    std::string fragment;
  };
  // A 33rd number counts as trailing characters, because the reader stops after 32. The opening
  // text of previous_hash is 17 characters long, so the replacement hits the first number, a 7,
  // and makes it 256, one more than a byte holds. The payload {} does not fit the record's hash,
  // but the reading error has to come first.
  const std::vector<Case> cases = {
      {v1_body(record, "{}", 31), "invalid length 31, expected an array of length 32"},
      {v1_body(record, "{}", 32, 33), "trailing characters"},
      {v1_body(record, "{}").replace(v1_body(record, "{}").find("\"previous_hash\":[") + 17, 1, "256"),
       "invalid value"},
      {R"({"sequence":9,"event_type":"login","payload":{},"timestamp":77,"previous_hash":)" + json_bytes(previous, 32) + "}",
       "missing field `hash`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto damaged = decode_stored_event_record(9, v1_value(c.body));
    ASSERT_FALSE(damaged.has_value());
    EXPECT_TRUE(damaged.error().message().starts_with("stored event record cannot be decoded: "))
        << damaged.error().message();
    EXPECT_NE(damaged.error().message().find(c.fragment), std::string::npos) << damaged.error().message();
  }
}

TEST(EventLogHeadCodec, HeadIsFiftyOneLittleEndianBytesAndReadsBack) {
  EventLogHead head;
  // Every byte of the two numbers is different, so a swapped or shifted byte cannot go unnoticed.
  head.next_sequence = 0x0102030405060708;
  head.last_timestamp = 0x1112131415161718;
  head.head_hash.fill(0xCD);
  const storage::Bytes value = encode_event_log_head(head);
  // The 51 bytes are version 1, next sequence 8, timestamp flag 1, timestamp 8, hash version 1 and
  // head hash 32.
  ASSERT_EQ(value.size(), 51u);
  // Covers bytes 0 to 18. The sequence takes bytes 1 to 8 with its lowest byte first, the flag is
  // byte 9, the timestamp takes bytes 10 to 17, and the hash version is byte 18.
  const storage::Bytes expected_front = {0x02, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x01,
                                         0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x01};
  EXPECT_TRUE(std::equal(expected_front.begin(), expected_front.end(), value.begin()));
  // Checks the first and last bytes of the head hash, which fills 19 to 50.
  EXPECT_EQ(value[19], 0xCD);
  EXPECT_EQ(value[50], 0xCD);
  EXPECT_EQ(decode_stored_event_metadata(value).value(), head);

  const storage::Bytes empty = encode_event_log_head(EventLogHead::fresh());
  // With no timestamp, the flag at byte 9 and the eight timestamp bytes after it are written as
  // zeros.
  EXPECT_TRUE(std::all_of(empty.begin() + 9, empty.begin() + 18, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(decode_stored_event_metadata(empty).value(), EventLogHead::fresh());
}

TEST(EventLogHeadCodec, DamagedHeadsFailWithTheirOwnMessage) {
  EventLogHead head;
  head.next_sequence = 3;
  head.last_timestamp = 99;
  const storage::Bytes good = encode_event_log_head(head);

  // Flag clear: the timestamp bytes are not looked at.
  storage::Bytes flag_clear = good;
  // The bytes of timestamp 99 stay behind the cleared flag. The head must still read as having no
  // timestamp.
  flag_clear[9] = 0x00;
  const EventLogHead read = decode_stored_event_metadata(flag_clear).value();
  EXPECT_FALSE(read.last_timestamp.has_value());
  EXPECT_EQ(read.next_sequence, 3u);

  // Works on a copy, so each case differs from the good head in one byte only.
  const auto with = [&](std::size_t index, std::uint8_t byte) {
    storage::Bytes value = good;
    value[index] = byte;
    return value;
  };
  storage::Bytes short_value(good.begin(), good.end() - 1);
  storage::Bytes long_value = good;
  long_value.push_back(0);
  // A head with next sequence 0 but a last timestamp contradicts itself. The encoder writes it
  // without complaint, and refusing it is left to the decoder.
  storage::Bytes timestamp_without_events = encode_event_log_head(EventLogHead{0, 5, {}, 1});

  struct Case {
    std::string name;
    storage::Bytes value;
    std::string message;
  };
  // The version is checked before the length, so an empty value reports its version. A flag other
  // than 0 or 1 has its own message, while an unsupported hash version and a timestamp without
  // events share the one for broken invariants.
  const std::vector<Case> cases = {
      {"empty", {}, "stored event metadata has an unknown format version"},
      {"version 0", with(0, 0x00), "stored event metadata has an unknown format version"},
      {"50 bytes", short_value, "stored event metadata has the wrong length"},
      {"52 bytes", long_value, "stored event metadata has the wrong length"},
      {"flag 2", with(9, 0x02), "stored event metadata has an invalid timestamp flag"},
      {"hash version 2", with(18, 0x02), "stored event metadata violates engine invariants"},
      {"timestamp without events", timestamp_without_events, "stored event metadata violates engine invariants"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_stored_event_metadata(c.value);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().code(), "data_loss.engine.event_metadata");
    EXPECT_EQ(decoded.error().message(), c.message);
  }
}

// The hash version is passed as text and the summaries are pasted in unchanged, so a test can
// write numbers out of range or JSON of the wrong shape. The head hash is 32 zeros.
storage::Bytes v1_metadata(std::uint64_t next_sequence, std::string_view summaries, std::string hash_version = "1") {
  std::string body = "{\"next_sequence\":" + std::to_string(next_sequence) + ",\"head_hash\":" +
                     json_bytes(EventHash{}, 32) + ",\"hash_version\":" + hash_version +
                     ",\"summaries\":" + std::string(summaries) + "}";
  return storage::bytes_of(std::string(1, static_cast<char>(kEventMetadataFormatV1)) + body);
}

// Writes the numbers as given without checking that they agree, which is how the cases below get
// reversed ranges and a zero count.
std::string summary(std::uint64_t count, std::uint64_t first_seq, std::uint64_t last_seq, std::uint64_t first_ts,
                    std::uint64_t last_ts) {
  return "{\"count\":" + std::to_string(count) + ",\"first_sequence\":" + std::to_string(first_seq) +
         ",\"last_sequence\":" + std::to_string(last_seq) + ",\"first_timestamp\":" + std::to_string(first_ts) +
         ",\"last_timestamp\":" + std::to_string(last_ts) + "}";
}

TEST(EventLogHeadCodec, VersionOneHeadsKeepOnlyTheLatestTimestampOfTheirSummaries) {
  // Without summaries there is no timestamp to keep, so the result equals a fresh head.
  const EventLogHead empty = decode_stored_event_metadata(v1_metadata(0, "{}")).value();
  EXPECT_EQ(empty, EventLogHead::fresh());

  // Type a ends at timestamp 10 and type b at 7. The result must be 10, so the decoder takes the
  // highest timestamp and not that of the summary read last.
  const std::string two = "{\"a\":" + summary(2, 0, 2, 1, 10) + ",\"b\":" + summary(1, 1, 1, 7, 7) + "}";
  const EventLogHead read = decode_stored_event_metadata(v1_metadata(3, two)).value();
  EXPECT_EQ(read.next_sequence, 3u);
  EXPECT_EQ(read.last_timestamp, 10u);

  // A repeated type keeps the last summary read.
  const std::string repeated = "{\"a\":" + summary(0, 0, 0, 1, 1) + ",\"a\":" + summary(1, 0, 0, 4, 4) + "}";
  // The first summary of a has a count of 0, which would break the rules on its own. The second
  // replaces it before the check, so the head is accepted with timestamp 4.
  EXPECT_EQ(decode_stored_event_metadata(v1_metadata(1, repeated)).value().last_timestamp, 4u);

  struct Case {
    std::string name;
    storage::Bytes value;
    std::string message;
  };
  // Each case breaks one rule: a summary needs a count above 0, its last sequence must lie below
  // the next sequence, and neither its sequences nor its timestamps may run backward. With next
  // sequence 3, a last sequence of 3 is already too high.
  const std::vector<Case> cases = {
      {"count 0", v1_metadata(3, "{\"a\":" + summary(0, 0, 0, 1, 1) + "}"),
       "stored event metadata violates engine invariants"},
      {"last sequence at next", v1_metadata(3, "{\"a\":" + summary(1, 3, 3, 1, 1) + "}"),
       "stored event metadata violates engine invariants"},
      {"sequences reversed", v1_metadata(3, "{\"a\":" + summary(2, 2, 1, 1, 1) + "}"),
       "stored event metadata violates engine invariants"},
      {"timestamps reversed", v1_metadata(3, "{\"a\":" + summary(2, 0, 1, 5, 4) + "}"),
       "stored event metadata violates engine invariants"},
      {"hash version 2", v1_metadata(0, "{}", "2"), "stored event metadata violates engine invariants"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_stored_event_metadata(c.value);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(), c.message);
  }

  // These have the wrong shape instead of wrong numbers: an array in place of the map, a summary
  // of four values where five are needed, and a summary with only its count. They fail as
  // unreadable, not as broken invariants.
  for (std::string_view bad : {"[]", "{\"a\":[1,0,0,1]}", "{\"a\":" "{\"count\":1}" "}"}) {
    auto decoded = decode_stored_event_metadata(v1_metadata(3, bad));
    ASSERT_FALSE(decoded.has_value()) << bad;
    EXPECT_TRUE(decoded.error().message().starts_with("stored event metadata cannot be decoded: "))
        << decoded.error().message();
  }
  // 256 does not fit in the byte that holds the hash version, so reading fails. Hash version 2
  // above does fit, and is refused only by the invariants.
  auto too_large = decode_stored_event_metadata(v1_metadata(0, "{}", "256"));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_NE(too_large.error().message().find("invalid value"), std::string::npos) << too_large.error().message();
}

}  // namespace
}  // namespace velmor::engine::testing
