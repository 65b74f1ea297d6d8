/*
 * Tests the finality code. TxAck is a node's signed acknowledgement of a transaction hash; its
 * 72-byte signing message, its verification and its JSON form are all checked. FinalityTracker
 * holds a pending entry for each tracked id until required_acks distinct nodes have acknowledged
 * it, then stores the outcome and announces finalization through on_status; a rejection replaces
 * the pending entry. SeenSequences keeps the first transaction id seen for each sender and
 * sequence so that double spends can be found. Both tables have a capacity and drop their oldest
 * entries.
 */
#include "core/finality.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/json.h"

namespace olvek::core {
namespace {

using StatusKind = TransactionStatus::Kind;

// A reproducible key whose seed is n repeated, so that each number stands for a distinct node.
SigningKey key_of(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  return SigningKey(seed);
}

// An id made of n repeated and ending in 0xee; different n give different ids.
Hash32 id_of(uint8_t n) {
  Hash32 id{};
  id.fill(n);
  id[31] = 0xee;
  return id;
}

TEST(TxAckTest, CreateSignsTheSeventyTwoByteMessage) {
  SigningKey key = key_of(1);
  Hash32 tx = id_of(7);
  TxAck ack = TxAck::create(tx, key, 1772975700000);

  EXPECT_EQ(ack.tx_hash, tx);
  EXPECT_EQ(ack.peer_pubkey, key.public_key);
  EXPECT_EQ(ack.timestamp_ms, 1772975700000u);
  EXPECT_TRUE(ack.verify().ok());
  EXPECT_EQ(ack.tx_hash_hex(), to_hex(tx));

  // The layout, written out by hand: hash, key, time little-endian.
  TxAck fixed = TxAck::create(tx, key, 0x0102030405060708ULL);
  // The message is 32 bytes of hash, then 32 of public key, then 8 of time: 72 in all.
  Bytes expected(tx.begin(), tx.end());
  for (uint8_t b : key.public_key) expected.push_back(b);
  for (uint8_t b : {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}) expected.push_back(b);
  auto message = fixed.signing_message();
  EXPECT_EQ(Bytes(message.begin(), message.end()), expected);
  // Checking the signature against the hand-built bytes shows that it covers exactly this message.
  EXPECT_TRUE(verify_signature(key.public_key, expected, fixed.signature).ok());
}

TEST(TxAckTest, AnyChangeAfterSigningIsRefused) {
  SigningKey key = key_of(1);
  SigningKey other = key_of(2);
  const TxAck good = TxAck::create(id_of(7), key, 1765700000000);
  ASSERT_TRUE(good.verify().ok());

  struct Case {
    const char* name;
    void (*tamper)(TxAck&, const SigningKey& other);
    OlvekError::Kind error;
  };
  // Each case changes one thing after signing. A key that does not decode as a point is refused as
  // KeyError; every other change is refused as InvalidSignature.
  const Case cases[] = {
      {"tx_hash", [](TxAck& a, const SigningKey&) { a.tx_hash[0] ^= 1; }, OlvekError::Kind::InvalidSignature},
      {"timestamp", [](TxAck& a, const SigningKey&) { a.timestamp_ms += 1; }, OlvekError::Kind::InvalidSignature},
      {"signature", [](TxAck& a, const SigningKey&) { a.signature[10] ^= 0x40; }, OlvekError::Kind::InvalidSignature},
      {"another node's key", [](TxAck& a, const SigningKey& o) { a.peer_pubkey = o.public_key; },
       OlvekError::Kind::InvalidSignature},
      {"signed by another key", [](TxAck& a, const SigningKey& o) { a.signature = o.sign(a.signing_message()); },
       OlvekError::Kind::InvalidSignature},
      {"key that does not decode",  // y = 2 has no x
       [](TxAck& a, const SigningKey&) {
         a.peer_pubkey = {};
         a.peer_pubkey[0] = 2;
       },
       OlvekError::Kind::KeyError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own copy of good, so one case's tampering never carries into the
    // next.
    TxAck ack = good;
    c.tamper(ack, other);
    Result<void> r = ack.verify();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.error);

    // The tracker answers none and changes nothing, pending or rejected.
    FinalityTracker waiting(1);
    waiting.track(ack.tx_hash, 0);
    // With one acknowledgement required, any counted ack would finalize at once, so nullopt and a
    // status still at pending(0, 1) show that the bad ack was ignored.
    EXPECT_EQ(waiting.record_ack(ack, 10), std::nullopt);
    EXPECT_EQ(waiting.get_status(ack.tx_hash), TransactionStatus::pending(0, 1));
    FinalityTracker refused(1);
    refused.reject(ack.tx_hash, "double-spend");
    // A valid ack on a rejected id is answered with the rejection (see
    // RejectionIsStoredReplacedAndAnswered); a bad one gets no answer at all.
    EXPECT_EQ(refused.record_ack(ack, 10), std::nullopt);
  }
}

// "[v,v,...]" with n elements.
std::string numbers(size_t n, int v) {
  std::string out = "[";
  // The comma goes before every element except the first, so numbers(3, 9) gives "[9,9,9]".
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(v);
  return out + "]";
}

// Fields come out in declaration order, with no spaces. `extra` goes right after the opening brace
// and must end in its own comma; an empty timestamp_ms leaves that field out completely, which the
// missing-field case needs.
std::string ack_json(const std::string& tx_hash, const std::string& peer_pubkey, const std::string& signature,
                     const std::string& timestamp_ms, const std::string& extra = "") {
  return "{" + extra + "\"tx_hash\":" + tx_hash + ",\"peer_pubkey\":" + peer_pubkey + ",\"signature\":" + signature +
         (timestamp_ms.empty() ? "" : ",\"timestamp_ms\":" + timestamp_ms) + "}";
}

TEST(TxAckJsonTest, WrittenCompactlyAndReadBack) {
  TxAck ack;
  ack.tx_hash.fill(1);
  ack.peer_pubkey.fill(2);
  ack.signature.fill(255);
  ack.timestamp_ms = 1765700000000;
  std::string out;
  json_write(out, ack);
  // The writer's output is compact: each byte array is a JSON array of plain numbers, and there is
  // no whitespace.
  EXPECT_EQ(out, ack_json(numbers(32, 1), numbers(32, 2), numbers(64, 255), "1765700000000"));

  // The largest u64 timestamp must survive the round trip exactly, and the decoded ack must still
  // verify, which shows that no field lost any bits.
  TxAck signed_one = TxAck::create(id_of(3), key_of(4), 18446744073709551615ULL);
  std::string text;
  json_write(text, signed_one);
  TxAck back;
  JsonError error;
  ASSERT_TRUE(json_decode(text, back, error)) << error.to_string();
  EXPECT_EQ(back, signed_one);
  EXPECT_TRUE(back.verify().ok());
}

TEST(TxAckJsonTest, ReaderRules) {
  const std::string h = numbers(32, 7), k = numbers(32, 8), s = numbers(64, 9);
  std::string high_byte = numbers(32, 7);
  // This replaces the first 7 after the bracket, giving an element of 256, one past the largest
  // byte.
  high_byte.replace(1, 1, "256");
  struct Case {
    std::string text;
    const char* error;  // the message without its position; nullptr: read
  };
  // Cases with nullptr must decode: the object form, the four-element array form, an object with
  // an unknown field holding nested values, and text with surrounding whitespace. Every other case
  // must fail with exactly its message. A 63-element signature is reported by its length, but a
  // 65-element one is reported as trailing characters.
  const Case cases[] = {
      {ack_json(h, k, s, "5"), nullptr},
      {"[" + h + "," + k + "," + s + ",5]", nullptr},
      {ack_json(h, k, s, "5", "\"relayed_by\":{\"a\":[1,[2,{}]]},"), nullptr},
      {" \n" + ack_json(h, k, s, "5") + "\t ", nullptr},
      {ack_json(h, k, s, ""), "missing field `timestamp_ms`"},
      {ack_json(h, k, numbers(63, 9), "5"), "invalid length 63, expected an array of length 64"},
      {ack_json(h, k, numbers(65, 9), "5"), "trailing characters"},
      {ack_json(high_byte, k, s, "5"), "invalid value: integer `256`, expected u8"},
      {ack_json(h, k, s, "18446744073709551616"),  // beyond u64, read as a float
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {ack_json(h, k, s, "-1"), "invalid value: integer `-1`, expected u64"},
      {ack_json(h, k, s, "5", "\"tx_hash\":" + h + ","), "duplicate field `tx_hash`"},
      {"[" + h + "," + k + "," + s + "]", "invalid length 3, expected struct TxAck with 4 elements"},
      {"[" + h + "," + k + "," + s + ",5,6]", "trailing characters"},
      {"\"ack\"", "invalid type: string \"ack\", expected struct TxAck"},
      {ack_json(h, k, s, "5") + "x", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TxAck ack;
    JsonError error;
    bool ok = json_decode(c.text, ack, error);
    if (!c.error) {
      ASSERT_TRUE(ok) << error.to_string();
      // Every accepted case carries the same values, so one set of checks serves them all.
      Hash32 sevens;
      sevens.fill(7);
      EXPECT_EQ(ack.tx_hash, sevens);
      EXPECT_EQ(ack.peer_pubkey[31], 8);
      EXPECT_EQ(ack.signature[63], 9);
      EXPECT_EQ(ack.timestamp_ms, 5u);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(error.message, c.error);
    }
  }
}

TEST(FinalityTrackerTest, RequiredCountIsAtLeastOne) {
  // Asking for 0 gives 1, so no transaction can be finalized without a single acknowledgement; any
  // other count is kept as given.
  for (auto [asked, kept] : {std::pair<uint32_t, uint32_t>{0, 1}, {1, 1}, {5, 5}}) {
    FinalityTracker tracker(asked);
    EXPECT_EQ(tracker.required_acks, kept);
    tracker.track(id_of(1), 0);
    EXPECT_EQ(tracker.get_status(id_of(1)), TransactionStatus::pending(0, kept));
  }
}

TEST(FinalityTrackerTest, PendingBecomesFinalizedByDistinctNodes) {
  FinalityTracker tracker(3);
  std::vector<std::pair<Hash32, TransactionStatus>> announced;
  // Records every announcement; by the end there must be exactly one, at finalization, and none
  // for the pending steps.
  tracker.on_status = [&](const Hash32& id, const TransactionStatus& s) { announced.emplace_back(id, s); };
  const Hash32 tx = id_of(1);
  // Tracking starts at 1000, so the finalized status carries 250, the time from 1000 to the third
  // distinct ack at 1250.
  tracker.track(tx, 1000, "from the api");

  struct Step {
    uint8_t node;
    uint64_t now_ms;
    TransactionStatus answer;
  };
  const Step steps[] = {
      {1, 1010, TransactionStatus::pending(1, 3)},
      {1, 1020, TransactionStatus::pending(1, 3)},  // the same node again counts once
      {2, 1030, TransactionStatus::pending(2, 3)},
      {3, 1250, TransactionStatus::finalized(250, 3)},
      {4, 1300, TransactionStatus::finalized(250, 3)},  // the stored outcome, unchanged
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.node);
    TxAck ack = TxAck::create(tx, key_of(step.node), step.now_ms);
    EXPECT_EQ(tracker.record_ack(ack, step.now_ms), step.answer);
    EXPECT_EQ(tracker.get_status(tx), step.answer);
  }
  // Finalizing removes the pending entry; only the stored outcome remains.
  EXPECT_EQ(tracker.pending.size(), 0u);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].first, tx);
  EXPECT_EQ(announced[0].second, TransactionStatus::finalized(250, 3));

  // Tracking again leaves the outcome alone.
  tracker.track(tx, 2000);
  EXPECT_EQ(tracker.get_status(tx), TransactionStatus::finalized(250, 3));
}

TEST(FinalityTrackerTest, RejectionIsStoredReplacedAndAnswered) {
  FinalityTracker tracker(2);
  const Hash32 tx = id_of(1);
  const TxAck ack = TxAck::create(tx, key_of(1), 5);

  // Never tracked nor rejected: nothing.
  EXPECT_EQ(tracker.record_ack(ack, 0), std::nullopt);
  EXPECT_EQ(tracker.get_status(tx), std::nullopt);

  // A pending entry and its acknowledgements are dropped by a rejection.
  tracker.track(tx, 0);
  // One of the two required acks is in.
  EXPECT_EQ(tracker.record_ack(ack, 1), TransactionStatus::pending(1, 2));
  tracker.reject(tx, "double-spend");
  EXPECT_EQ(tracker.pending.size(), 0u);
  // The pending entry is gone, so a second node's ack cannot make 2 of 2 and finalize; it gets the
  // stored rejection instead.
  EXPECT_EQ(tracker.record_ack(TxAck::create(tx, key_of(2), 6), 2), TransactionStatus::rejected("double-spend"));
  EXPECT_EQ(tracker.get_status(tx), TransactionStatus::rejected("double-spend"));

  // A later rejection replaces the stored reason, and every answer after it carries the new one.
  tracker.reject(tx, "another reason");
  EXPECT_EQ(tracker.get_status(tx), TransactionStatus::rejected("another reason"));
  EXPECT_EQ(tracker.record_ack(ack, 3), TransactionStatus::rejected("another reason"));

  // Rejecting an id never seen stores the outcome too.
  tracker.reject(id_of(2), "double-spend");
  EXPECT_EQ(tracker.get_status(id_of(2)), TransactionStatus::rejected("double-spend"));
}

TEST(SeenSequencesTest, FirstIdPerSenderAndSequenceIsKept) {
  SeenSequences table;
  const Hash32 alice = key_of(1).public_key;
  const Hash32 bob = key_of(2).public_key;
  // Only the first id recorded for a sender and sequence is kept. Recording that pair again
  // returns false, even with the same id. Pairs are counted per sender, so bob's sequence 1 and
  // alice's sequence 2 are both free.
  EXPECT_EQ(table.check_double_spend(alice, 1), std::nullopt);
  EXPECT_TRUE(table.record(alice, 1, id_of(10)));
  EXPECT_FALSE(table.record(alice, 1, id_of(11)));  // a second spend of sequence 1
  EXPECT_FALSE(table.record(alice, 1, id_of(10)));
  EXPECT_EQ(table.check_double_spend(alice, 1), id_of(10));
  EXPECT_EQ(table.check_double_spend(alice, 2), std::nullopt);
  EXPECT_EQ(table.check_double_spend(bob, 1), std::nullopt);
  EXPECT_TRUE(table.record(bob, 1, id_of(11)));
  EXPECT_TRUE(table.record(alice, 2, id_of(12)));
  EXPECT_EQ(table.check_double_spend(bob, 1), id_of(11));
  EXPECT_EQ(table.check_double_spend(alice, 2), id_of(12));
}

TEST(SeenSequencesTest, PairsTheLedgerHasPassedAreForgotten) {
  const Hash32 alice = key_of(1).public_key;
  const Hash32 bob = key_of(2).public_key;
  SeenSequences table;
  for (uint64_t seq : {0, 1, 2, 3, 7}) table.record(alice, seq, id_of(static_cast<uint8_t>(seq)));
  table.record(bob, 1, id_of(20));
  table.record(bob, 2, id_of(21));

  // This drops alice's entries at sequence 2 and below (0, 1 and 2) and keeps her 3 and 7 and all
  // of bob's, so seven entries become four.
  table.forget_passed(alice, 2);
  struct Case {
    Hash32 sender;
    uint64_t sequence;
    bool kept;
  };
  const Case cases[] = {
      {alice, 0, false}, {alice, 1, false}, {alice, 2, false}, {alice, 3, true},
      {alice, 7, true},  {bob, 1, true},    {bob, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sequence);
    EXPECT_EQ(table.check_double_spend(c.sender, c.sequence).has_value(), c.kept);
  }
  EXPECT_EQ(table.seen.size(), 4u);
  // Forgetting up to the largest sequence clears alice completely, which leaves bob's two.
  table.forget_passed(alice, UINT64_MAX);
  EXPECT_EQ(table.seen.size(), 2u);
}

TEST(FinalityBoundsTest, TablesKeepTheirCapacityAndDropTheOldest) {
  // One acknowledgement required, and room for three entries in each table.
  FinalityTracker tracker(1, 3);
  for (uint8_t i = 1; i <= 3; ++i) tracker.reject(id_of(i), "double-spend");
  // Rejecting id 1 again makes it the newest entry, so storing id 4 pushes out id 2 instead.
  tracker.reject(id_of(1), "again");  // stored anew: now the newest
  tracker.reject(id_of(4), "double-spend");
  EXPECT_EQ(tracker.statuses.size(), 3u);
  EXPECT_EQ(tracker.get_status(id_of(2)), std::nullopt);  // the oldest went
  EXPECT_EQ(tracker.get_status(id_of(1)), TransactionStatus::rejected("again"));
  EXPECT_TRUE(tracker.get_status(id_of(3)));
  EXPECT_TRUE(tracker.get_status(id_of(4)));

  // Ten ids go into a pending table of three; it keeps three, the newest (19) is still there, and
  // the first (10) is gone.
  for (uint8_t i = 10; i < 20; ++i) tracker.track(id_of(i), 0);
  EXPECT_EQ(tracker.pending.size(), 3u);
  EXPECT_TRUE(tracker.get_status(id_of(19)));
  EXPECT_EQ(tracker.get_status(id_of(10)), std::nullopt);

  // A flood of distinct refusals never grows the table beyond its bound.
  FinalityTracker flooded(1, 100);
  for (int i = 0; i < 1000; ++i) {
    Hash32 id{};
    // Writing the counter into the first eight bytes gives a thousand distinct ids.
    store_u64_le(id.data(), static_cast<uint64_t>(i));
    flooded.reject(id, "double-spend");
  }
  EXPECT_EQ(flooded.statuses.size(), 100u);

  // With room for two, the third record pushes out sequence 1; record still returns true, and a
  // check on 1 then finds nothing.
  SeenSequences table(2);
  const Hash32 alice = key_of(1).public_key;
  EXPECT_TRUE(table.record(alice, 1, id_of(1)));
  EXPECT_TRUE(table.record(alice, 2, id_of(2)));
  EXPECT_TRUE(table.record(alice, 3, id_of(3)));
  EXPECT_EQ(table.seen.size(), 2u);
  EXPECT_EQ(table.check_double_spend(alice, 1), std::nullopt);
  EXPECT_EQ(table.check_double_spend(alice, 3), id_of(3));
}

}  // namespace
}  // namespace olvek::core
