/*
 * Checks the three byte layouts of a Transaction, its id and addresses, how TxBuilder fills,
 * proves and signs a transaction, and how signature checks fail. It also checks DedeVerifier's
 * single, batch and admission checks. The layouts nest as prefixes: the dede bytes end after data,
 * the signing message adds the proof and step count, and the hash bytes add the signature. fixture
 * gives every field distinct values, and a mutation table shared by two tests records which
 * layouts each field reaches.
 */
#include "core/transaction.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/clock.h"
#include "core/dede.h"
#include "core/hash.h"
#include "core/sha3_oracle.h"
#include "core/wallet.h"

namespace olvek::core {
namespace {

template <size_t N>
std::array<uint8_t, N> ascending(uint8_t first) {
  std::array<uint8_t, N> out;
  for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

Bytes ascending_data(size_t n) {
  Bytes out(n);
  // Past 48 bytes the values wrap from 0xff to 0x00.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(0xd0 + i);
  return out;
}

// Every field distinct, and distinct byte by byte, so a misplaced or
// byte-swapped field shows at its offset.
Transaction fixture(size_t data_len) {
  Transaction tx;
  tx.version = 0x07;
  tx.sender = ascending<32>(0x20);
  tx.recipient = ascending<32>(0x40);
  tx.amount = 0x0102030405060708;
  tx.fee = 0x1112131415161718;
  tx.sequence = 0x2122232425262728;
  tx.timestamp_ms = 0x3132333435363738;
  tx.prev_tx_hash = ascending<32>(0x60);
  tx.data = ascending_data(data_len);
  tx.dede_proof = ascending<32>(0x80);
  tx.dede_steps = 0x0a0b0c0d;
  tx.signature = ascending<64>(0xa0);
  return tx;
}

struct FieldAt {
  const char* field;
  size_t offset;
  Bytes bytes;
};

Bytes hex(std::string_view text) { return from_hex(text).value(); }

template <size_t N>
Bytes bytes_of(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// The hash bytes of fixture(n), field by field, as assembled by hand.
std::vector<FieldAt> hash_layout(size_t n) {
  // Integers are little-endian, so amount 0x0102030405060708 reads 0807060504030201. The data
  // length is a single byte, n % 256, at 129, unlike the binary record's u64, so data starts at
  // 130 and later offsets move by n. For n = 3 that puts dede_proof at 133, dede_steps at 165 and
  // the signature at 169, ending at 233.
  return {
      {"version", 0, hex("07")},
      {"sender", 1, bytes_of(ascending<32>(0x20))},
      {"recipient", 33, bytes_of(ascending<32>(0x40))},
      {"amount", 65, hex("0807060504030201")},
      {"fee", 73, hex("1817161514131211")},
      {"sequence", 81, hex("2827262524232221")},
      {"timestamp_ms", 89, hex("3837363534333231")},
      {"prev_tx_hash", 97, bytes_of(ascending<32>(0x60))},
      {"data length", 129, Bytes{static_cast<uint8_t>(n % 256)}},
      {"data", 130, ascending_data(n)},
      {"dede_proof", 130 + n, bytes_of(ascending<32>(0x80))},
      {"dede_steps", 162 + n, hex("0d0c0b0a")},
      {"signature", 166 + n, bytes_of(ascending<64>(0xa0))},
  };
}

void expect_layout(const Bytes& got, const std::vector<FieldAt>& fields, size_t count, size_t size,
                   const std::string& what) {
  // Asserting the size first stops the slices below from reading past a short layout. Comparing
  // only the first count fields lets one table serve all three prefixes, and hex makes a mismatch
  // readable.
  ASSERT_EQ(got.size(), size) << what;
  for (size_t i = 0; i < count; ++i) {
    const FieldAt& f = fields[i];
    Bytes slice(got.begin() + f.offset, got.begin() + f.offset + f.bytes.size());
    EXPECT_EQ(to_hex(slice), to_hex(f.bytes)) << what << ": " << f.field << " at " << f.offset;
  }
}

TEST(TransactionTest, LayoutsPlaceEveryFieldAtItsOffset) {
  // 256 bytes of data are laid out with a length byte of 0, 300 with 44.
  for (size_t n : {0, 3, 255, 256, 300}) {
    Transaction tx = fixture(n);
    std::vector<FieldAt> fields = hash_layout(n);
    std::string what = "data length " + std::to_string(n);
    // Ten fields through data give 130 + n bytes. The proof and step count add 36 for the signing
    // message, and the signature adds 64 more for the hash bytes.
    expect_layout(tx.to_bytes_for_dede(), fields, 10, 130 + n, what + ", dede bytes");
    expect_layout(tx.signing_message(), fields, 12, 166 + n, what + ", signing message");
    expect_layout(tx.to_bytes_for_hash(), fields, 13, 230 + n, what + ", hash bytes");
  }
}

TEST(TransactionTest, IdIsSha3OfTheHashBytes) {
  Transaction tx = fixture(3);
  // The id is checked against OpenSSL's SHA3-256 of the hash bytes, an implementation independent
  // of the one under test.
  Hash32 expected = openssl_sha3_256(tx.to_bytes_for_hash());
  EXPECT_EQ(tx.hash(), expected);
  EXPECT_EQ(tx.hash_hex(), to_hex(expected));
  EXPECT_EQ(tx.hash_hex().size(), 64u);
}

TEST(TransactionTest, AddressesOfSenderAndRecipient) {
  Transaction tx = fixture(0);
  EXPECT_EQ(tx.sender_address(), "ovk1" + to_hex(tx.sender));
  EXPECT_EQ(tx.recipient_address(), "ovk1" + to_hex(tx.recipient));
  EXPECT_EQ(tx.sender_address().size(), 68u);
}

struct Mutation {
  const char* field;
  std::function<void(Transaction&)> apply;
  bool in_dede_bytes;
  bool in_signing_message;
};

// One change per field; every field is covered by the id.
const std::vector<Mutation>& mutations() {
  // The flags follow the nesting of the layouts: fields through data reach all three, dede_proof
  // and dede_steps reach only the signing message and the id, and the signature reaches only the
  // id. Appending a data byte also changes the length byte.
  static const std::vector<Mutation> all = {
      {"version", [](Transaction& t) { t.version ^= 1; }, true, true},
      {"sender", [](Transaction& t) { t.sender[31] ^= 1; }, true, true},
      {"recipient", [](Transaction& t) { t.recipient[0] ^= 1; }, true, true},
      {"amount", [](Transaction& t) { t.amount += 1; }, true, true},
      {"fee", [](Transaction& t) { t.fee += 1; }, true, true},
      {"sequence", [](Transaction& t) { t.sequence += 1; }, true, true},
      {"timestamp_ms", [](Transaction& t) { t.timestamp_ms += 1; }, true, true},
      {"prev_tx_hash", [](Transaction& t) { t.prev_tx_hash[5] ^= 0x80; }, true, true},
      {"data", [](Transaction& t) { t.data.push_back(0); }, true, true},
      {"dede_proof", [](Transaction& t) { t.dede_proof[0] ^= 1; }, false, true},
      {"dede_steps", [](Transaction& t) { t.dede_steps += 1; }, false, true},
      {"signature", [](Transaction& t) { t.signature[63] ^= 1; }, false, false},
  };
  return all;
}

TEST(TransactionTest, EachFieldReachesTheLayoutsThatCoverIt) {
  const Transaction original = fixture(3);
  for (const Mutation& m : mutations()) {
    Transaction tx = original;
    m.apply(tx);
    EXPECT_EQ(tx.to_bytes_for_dede() != original.to_bytes_for_dede(), m.in_dede_bytes) << m.field;
    EXPECT_EQ(tx.signing_message() != original.signing_message(), m.in_signing_message) << m.field;
    EXPECT_NE(tx.hash(), original.hash()) << m.field;
  }
}

Wallet test_wallet() {
  return Wallet::from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value();
}

TxBuilder builder_for(const Wallet& wallet, size_t data_len) {
  TxBuilder b;
  b.data = ascending_data(data_len);
  // The builder holds a pointer to the wallet's signing key, so the wallet must outlive it. Fields
  // not set here, such as version, timestamp and the proof, come from the build, as the next test
  // checks.
  b.signer = &wallet.signing_key;
  b.recipient = ascending<32>(0x40);
  b.amount = 1500000;
  b.fee = 1000;
  b.sequence = 4;
  b.prev_tx_hash = ascending<32>(0x60);
  return b;
}

// Signed but never proven: for the checks where the proof does not matter.
Transaction signed_without_proof(const Wallet& wallet) {
  Transaction tx = fixture(3);
  tx.sender = wallet.public_key();
  // fixture's dede_proof is ascending bytes, not a proof, so this transaction suits only checks
  // that ignore the proof.
  tx.signature = wallet.signing_key.sign(tx.signing_message());
  return tx;
}

TEST(TransactionTest, BuildFillsTheFieldsProvesAndSigns) {
  Wallet wallet = test_wallet();
  TxBuilder builder = builder_for(wallet, MAX_TX_DATA);
  // Reading the system clock before and after the build bounds the timestamp it must stamp.
  const uint64_t before = system_time_ms_or_throw();
  Result<Transaction> built = TxBuilder::build_and_prove(builder);
  const uint64_t after = system_time_ms_or_throw();
  ASSERT_TRUE(built.ok()) << to_string(built.error());
  const Transaction& tx = built.value();

  EXPECT_EQ(tx.version, 1);
  EXPECT_EQ(tx.sender, wallet.public_key());
  EXPECT_EQ(tx.recipient, builder.recipient);
  EXPECT_EQ(tx.amount, builder.amount);
  EXPECT_EQ(tx.fee, builder.fee);
  EXPECT_EQ(tx.sequence, builder.sequence);
  EXPECT_EQ(tx.prev_tx_hash, builder.prev_tx_hash);
  EXPECT_EQ(tx.data, builder.data);
  EXPECT_GE(tx.timestamp_ms, before);
  EXPECT_LE(tx.timestamp_ms, after);
  EXPECT_EQ(tx.dede_steps, DEDE_STEPS);
  EXPECT_EQ(tx.to_bytes_for_dede()[129], 0);  // 256 bytes of data
  // The proof must equal Vozada256 of the dede bytes at 2000 steps, so both the signature check
  // and the scalar proof check accept a freshly built transaction.
  EXPECT_EQ(tx.dede_proof, Vozada256::hash(tx.to_bytes_for_dede(), 2000));
  EXPECT_TRUE(tx.verify_signature().ok());
  EXPECT_TRUE(DedeVerifier::verify(tx).ok());
}

TEST(TransactionTest, BuildRefusesDataOverTheLimit) {
  Wallet wallet = test_wallet();
  Result<Transaction> built = TxBuilder::build_and_prove(builder_for(wallet, MAX_TX_DATA + 1));
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), OlvekError::transaction_too_large(257));
  EXPECT_EQ(to_string(built.error()), "Transaction too large: 257 bytes (max 512)");
}

// A change to any one field of a built transaction breaks its signature, and
// its proof too unless the field is the signature itself.
TEST(TransactionTest, ChangingAnyFieldOfABuiltTransactionIsCaught) {
  Wallet wallet = test_wallet();
  Result<Transaction> built = TxBuilder::build_and_prove(builder_for(wallet, 3));
  ASSERT_TRUE(built.ok());
  for (const Mutation& m : mutations()) {
    Transaction tx = built.value();
    m.apply(tx);
    Result<void> signature = tx.verify_signature();
    // Every mutation breaks the signature: fields other than the signature are in the signing
    // message, and a changed signature no longer matches it.
    ASSERT_FALSE(signature.ok()) << m.field;
    // A flipped sender may no longer decode as a point at all.
    EXPECT_TRUE(signature.error().kind == OlvekError::Kind::InvalidSignature ||
                signature.error().kind == OlvekError::Kind::KeyError)
        << m.field << ": " << to_string(signature.error());
    // dede_proof and dede_steps lie outside the dede bytes yet still break the proof, because
    // verify compares the stored proof with a hash of the dede bytes at the stored step count.
    bool proof_breaks = std::string_view(m.field) != "signature";
    Result<void> proof = DedeVerifier::verify(tx);
    EXPECT_EQ(!proof.ok(), proof_breaks) << m.field;
    if (!proof.ok()) {
      EXPECT_EQ(proof.error(), OlvekError::invalid_dede()) << m.field;
    }
  }
}

TEST(TransactionTest, SignatureCheckPassesTheWalletVerdictOn) {
  Wallet wallet = test_wallet();
  Transaction tx = signed_without_proof(wallet);
  EXPECT_TRUE(tx.verify_signature().ok());

  Transaction bad_key = tx;
  // Raising the first byte from zero finds a sender that does not decode as a key; the check then
  // fails with a key error instead of an invalid signature.
  bad_key.sender = Hash32{};
  while (is_decodable_public_key(bad_key.sender)) ++bad_key.sender[0];  // about every other y fails
  Result<void> result = bad_key.verify_signature();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), OlvekError::key_error("signature error: Cannot decompress Edwards point"));

  Transaction other_signer = tx;
  // A valid key that did not sign gives invalid_signature, which sets it apart from a key that
  // cannot be decoded.
  other_signer.sender = Wallet::from_hex(std::string(64, '1')).value().public_key();
  result = other_signer.verify_signature();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), OlvekError::invalid_signature());
}

// Any step count verifies when the proof was made with it, 0 included.
TEST(DedeVerifierTest, ProofMatchesItsOwnStepCount) {
  Transaction tx = fixture(0);
  tx.dede_steps = 0;
  // A proof made with 0 steps verifies; moving the count to 1 afterwards makes verify recompute at
  // 1 step and disagree.
  tx.dede_proof = Vozada256::hash(tx.to_bytes_for_dede(), 0);
  EXPECT_TRUE(DedeVerifier::verify(tx).ok());
  tx.dede_steps = 1;
  EXPECT_EQ(DedeVerifier::verify(tx).error(), OlvekError::invalid_dede());
}

// The batch gives each transaction the scalar check's result: proofs made
// as verify recomputes them, with their own step counts, a wrong proof, a
// step count changed after proving, and more transactions than the widest
// build has lanes.
TEST(DedeVerifierTest, BatchGivesEachTransactionTheScalarResult) {
  struct Case {
    size_t data_length;
    uint32_t steps;
    bool tamper_proof;
    bool tamper_steps;
  };
  // Data lengths run from 0 to 256 and step counts from 0 to 2000; a case is valid only when
  // neither tamper flag is set.
  const Case cases[] = {
      {0, 2000, false, false}, {3, 0, false, false},      {256, 1, false, false},
      {9, 2000, true, false},  {0, 7, false, true},       {40, 2000, false, false},
      {1, 4, true, false},     {100, 2000, false, false}, {17, 0, false, true},
  };
  std::vector<Transaction> txs;
  for (const Case& c : cases) {
    Transaction& tx = txs.emplace_back(fixture(c.data_length));
    tx.dede_steps = c.steps;
    tx.dede_proof = Vozada256::hash(tx.to_bytes_for_dede(), c.steps);
    if (c.tamper_proof) tx.dede_proof[31] ^= 1;
    if (c.tamper_steps) ++tx.dede_steps;
  }
  std::vector<const Transaction*> batch;
  for (const Transaction& tx : txs) batch.push_back(&tx);
  // There is one result per input pointer, in input order, so results[k] belongs to txs[k]; an
  // empty batch gives no results.
  const std::vector<Result<void>> results = DedeVerifier::verify_batch(batch);
  ASSERT_EQ(results.size(), txs.size());
  for (size_t k = 0; k < txs.size(); ++k) {
    SCOPED_TRACE("transaction " + std::to_string(k));
    const bool valid = !cases[k].tamper_proof && !cases[k].tamper_steps;
    EXPECT_EQ(results[k].ok(), valid);
    if (!valid) {
      EXPECT_EQ(results[k].error(), OlvekError::invalid_dede());
    }
  }
  EXPECT_TRUE(DedeVerifier::verify_batch({}).empty());
}

TEST(DedeVerifierTest, AdmissionCapOnSteps) {
  // The cap is inclusive: MAX_ADMITTED_DEDE_STEPS is admitted and one more is not.
  const std::pair<uint32_t, bool> cases[] = {
      {0, true},           {DEDE_STEPS, true}, {MAX_ADMITTED_DEDE_STEPS, true}, {MAX_ADMITTED_DEDE_STEPS + 1, false},
      {UINT32_MAX, false},
  };
  for (auto [steps, admitted] : cases) {
    Transaction tx = fixture(0);
    tx.dede_steps = steps;
    // fixture's proof is not a real proof, yet counts up to the cap pass, so this check judges the
    // step count alone.
    Result<void> result = DedeVerifier::check_admitted_steps(tx);
    EXPECT_EQ(result.ok(), admitted) << steps;
    if (!admitted) {
      EXPECT_EQ(result.error(), OlvekError::invalid_dede()) << steps;
    }
  }
}

}  // namespace
}  // namespace olvek::core
