// Chain verification. A chain recomputed here from the raw stored rows (the
// hash block and the body text, without the engine's codec) must agree with
// what the engine stored and with its verdict; every way of breaking the
// chain must be reported at the first sequence it breaks.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "event_test_support.h"

namespace velmor::engine::testing {
namespace {

using EventChainTest = EventDatabaseTest;

// The fields of a version 2 event row, taken apart by hand.
struct RawEvent {
  EventHash previous{};
  EventHash hash{};
  std::uint64_t sequence = 0;
  std::string event_type;
  std::uint64_t timestamp = 0;
  std::string payload_text;  // exactly as it stands in the body
};

// Splits a row by fixed offsets: byte 0 is the format version, bytes 1 to 32 the previous hash,
// bytes 33 to 64 the event's own hash, and the JSON body starts at 65. The value must hold at
// least those 65 bytes, since the copies do not check the length.
RawEvent take_apart(const storage::Bytes& value) {
  RawEvent raw;
  // Only the expecting macros are usable here, as the fatal ones need a function returning void.
  EXPECT_EQ(value.at(0), 0x02);
  std::copy(value.begin() + 1, value.begin() + 33, raw.previous.begin());
  std::copy(value.begin() + 33, value.begin() + 65, raw.hash.begin());
  const std::string body(value.begin() + 65, value.end());

  auto parsed = json::parse(body);
  EXPECT_TRUE(parsed.has_value()) << body;
  // Without a parsed body the lookups below would have nothing to read, so the record is returned
  // with just its hashes filled in.
  if (!parsed) return raw;
  raw.sequence = parsed->find("sequence")->as_u64();
  raw.event_type = parsed->find("event_type")->as_string();
  raw.timestamp = parsed->find("timestamp")->as_u64();
  // The payload is the text between "payload": and the timestamp member that
  // closes the body.
  const std::string open = "\"payload\":";
  const std::string close = ",\"timestamp\":" + std::to_string(raw.timestamp) + "}";
  const std::size_t start = body.find(open) + open.size();
  EXPECT_TRUE(body.ends_with(close)) << body;
  // Cuts out the text without reformatting it, because the hash is recomputed over these exact
  // characters. For a body shortened to {"payload":{},"timestamp":40} the start is 11, the size 29
  // and the closing part 16, which leaves 2 characters: {}.
  raw.payload_text = body.substr(start, body.size() - close.size() - start);
  return raw;
}

TEST_F(EventChainTest, IndependentlyRecomputedChainAgreesWithTheStoredOneAndTheVerdict) {
  append("login", R"({"user":"ann","at":{"z":1,"a":[true,null,1.25,-3]}})");
  append_all({"click", "view", "click"});
  append("logout", R"({"reason":"idle \"timeout\"\n","unicode":"é✓"})");
  // The replayed timestamp must exceed that of the events just appended from the clock. Half the
  // 64-bit range does so and is also the largest value a signed 64-bit integer can hold.
  replay({{"import", std::numeric_limits<std::uint64_t>::max() / 2}});

  const EventLogHead head_now = head();
  // One login, three from the list, one logout and one replayed event make six.
  ASSERT_EQ(head_now.next_sequence, 6u);
  EventHash previous{};
  for (std::uint64_t sequence = 0; sequence < head_now.next_sequence; ++sequence) {
    SCOPED_TRACE(sequence);
    // The explicit this is needed because the local variable of the same name already hides the
    // fixture's method in its own initializer.
    const RawEvent raw = take_apart(*this->raw(event_row(sequence)));
    EXPECT_EQ(raw.sequence, sequence);
    EXPECT_EQ(raw.previous, previous) << "each event links to the one before it";
    // All inputs come from the row itself, so agreement does not depend on the engine's reading of
    // it.
    EXPECT_EQ(raw.hash, independent_event_hash(raw.sequence, raw.event_type, raw.timestamp, raw.payload_text,
                                               raw.previous));
    previous = raw.hash;
  }
  EXPECT_EQ(head_now.head_hash, previous);

  const EventChainVerification verdict = must(event_verify_chain(scope()));
  // A valid verdict carries the length and neither an invalid sequence nor an error.
  EXPECT_EQ(verdict, (EventChainVerification{true, 6, std::nullopt, std::nullopt}));
}

TEST_F(EventChainTest, EmptyLogIsAValidChainOfLengthZero) {
  EXPECT_EQ(must(event_verify_chain(scope())), (EventChainVerification{true, 0, std::nullopt, std::nullopt}));
}

// A record rewritten with a consistent hash of its own but a wrong link.
storage::Bytes relinked(const storage::Bytes& value, std::uint64_t sequence) {
  const RawEvent raw = take_apart(value);
  StoredEventRecord record{raw.event_type, payload(raw.payload_text), sequence, raw.timestamp, {}, {}};
  // The hash is computed after this fill. The record therefore matches its own hash, and the link
  // to the event before it is the only thing wrong.
  record.previous_hash.fill(0x5A);
  record.hash =
      compute_event_hash(sequence, record.event_type, record.payload, record.timestamp, record.previous_hash).value();
  return encode_stored_event_record(record).value();
}

TEST_F(EventChainTest, EveryBreakIsReportedAtTheFirstInvalidSequence) {
  // One way of breaking a log of five events, with the sequence and the exact message the verdict
  // must give. The damage runs only once the log has been built and verified.
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::uint64_t first_invalid;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"row 2 deleted", [this] { delete_raw(event_row(2)); }, 2, "event sequence is not dense"},
      {"payload of 1 altered",
       [this] {
         storage::Bytes value = *raw(event_row(1));
         const std::string body(value.begin() + 65, value.end());
         // The digit is the fifth character of the match, hence the offset of 4, and 65 skips the
         // version byte and the hashes. Turning {"i":1} into {"i":7} keeps the JSON and its length
         // valid, so only the hash can reveal the change.
         const std::size_t at = body.find("\"i\":1");
         value[65 + at + 4] = '7';
         put_raw(event_row(1), value);
       },
       1, "data_loss.engine.event_record: stored event hash does not match its content"},
      {"record 3 relinked", [this] { put_raw(event_row(3), relinked(*raw(event_row(3)), 3)); },
       3, "event previous hash does not match prior event"},
      {"record 1 moved to row 5",
       [this] { put_raw(event_row(5), *raw(event_row(1))); }, 5,
       "data_loss.engine.event_record: stored event sequence does not match its row key"},
      {"row 0 emptied", [this] { put_raw(event_row(0), storage::Bytes{}); }, 0,
       "data_loss.engine.event_record: stored event record has an unknown format version"},
      {"record 2 truncated",
       [this] { put_raw(event_row(2), storage::Bytes(40, 0x02)); }, 2,
       "data_loss.engine.event_record: stored event record is shorter than its hash block"},
      {"head one event ahead",
       [this] {
         EventLogHead ahead = head();
         // The head now claims 6 events where 5 exist, so the first one lacking is sequence 5.
         ahead.next_sequence += 1;
         put_raw(head_row(), encode_event_log_head(ahead));
       },
       5, "event log length does not match metadata"},
      {"head one event behind",
       [this] {
         EventLogHead behind = head();
         // The head now claims 4 events, which makes sequence 4 the first one it does not account
         // for.
         behind.next_sequence -= 1;
         put_raw(head_row(), encode_event_log_head(behind));
       },
       4, "event log length does not match metadata"},
      {"head hash replaced",
       [this] {
         EventLogHead replaced = head();
         // Flips the bits of one byte so that the hash is sure to differ. The mismatch is reported
         // at the last event, sequence 4.
         replaced.head_hash[0] ^= 0xFF;
         put_raw(head_row(), encode_event_log_head(replaced));
       },
       4, "event metadata head hash does not match visible chain"},
      {"head deleted", [this] { delete_raw(head_row()); }, 0,
       "event log length does not match metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework runs these once per test, not per case. Without a new database here, the
    // damage of one case would carry over into the next.
    TearDown();
    SetUp();
    std::vector<EventAppendItem> items;
    for (int i = 0; i < 5; ++i) {
      items.push_back(EventAppendItem{"t", payload("{\"i\":" + std::to_string(i) + "}")});
    }
    ASSERT_TRUE(event_batch_append(scope(), std::move(items)).has_value());
    // Establishes that the log is valid before the damage, so the failing verdict afterwards can
    // only come from it.
    ASSERT_TRUE(must(event_verify_chain(scope())).valid);
    const std::uint64_t length = head().next_sequence;

    c.damage();
    const EventChainVerification verdict = must(event_verify_chain(scope()));
    EXPECT_FALSE(verdict.valid);
    // The length is always the head's, damaged or not.
    EXPECT_EQ(verdict.length, head().next_sequence);
    // The prefix of the name decides this check: cases starting with "head" replace or delete the
    // head row, and deleting it turns the length into 0. A new case that touches the head needs
    // the same prefix.
    if (!c.name.starts_with("head")) {
      EXPECT_EQ(verdict.length, length);
    }
    EXPECT_EQ(verdict.first_invalid, c.first_invalid);
    EXPECT_EQ(verdict.error, c.error);
  }
}

TEST_F(EventChainTest, AnUnreadableHeadIsAnErrorNotAVerdict) {
  append("a");
  // The version byte is accepted but two bytes are too short for a head. With no length or hash to
  // check against, the call itself fails, whereas damaged event rows yield a verdict.
  put_raw(head_row(), storage::Bytes{0x02, 0x00});
  auto failed = event_verify_chain(scope());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), "data_loss.engine.event_metadata");
  EXPECT_EQ(failed.error().message(), "stored event metadata has the wrong length");
}

}  // namespace
}  // namespace velmor::engine::testing
