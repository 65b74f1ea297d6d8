#include "core/transaction.h"

#include "core/clock.h"
#include "core/hash.h"
#include "core/wallet.h"

namespace olvek::core {

namespace {

// The hash bytes without the data: 130 for the dede bytes, 36 more for the
// signing message, 64 more for the signature.
constexpr size_t kHashBytesWithoutData = 230;

// The three layouts nest: each is the one before with more fields behind it.
enum class Layout { Dede, SigningMessage, Hash };

Bytes lay_out(const Transaction& tx, Layout layout) {
  Bytes out;
  out.reserve(kHashBytesWithoutData + tx.data.size());
  put_u8(out, tx.version);
  put_bytes(out, tx.sender);
  put_bytes(out, tx.recipient);
  put_u64_le(out, tx.amount);
  put_u64_le(out, tx.fee);
  put_u64_le(out, tx.sequence);
  put_u64_le(out, tx.timestamp_ms);
  put_bytes(out, tx.prev_tx_hash);
  // One byte, so longer data wraps: 256 bytes are laid out as 0.
  put_u8(out, static_cast<uint8_t>(tx.data.size()));
  put_bytes(out, tx.data);
  if (layout == Layout::Dede) return out;
  put_bytes(out, tx.dede_proof);
  put_u32_le(out, tx.dede_steps);
  if (layout == Layout::SigningMessage) return out;
  put_bytes(out, tx.signature);
  return out;
}

}  // namespace

Bytes Transaction::to_bytes_for_dede() const { return lay_out(*this, Layout::Dede); }

Bytes Transaction::signing_message() const { return lay_out(*this, Layout::SigningMessage); }

Bytes Transaction::to_bytes_for_hash() const { return lay_out(*this, Layout::Hash); }

Hash32 Transaction::hash() const { return sha3_256(to_bytes_for_hash()); }

std::string Transaction::hash_hex() const { return to_hex(hash()); }

std::string Transaction::sender_address() const { return address_from_pubkey(sender); }

std::string Transaction::recipient_address() const { return address_from_pubkey(recipient); }

Result<void> Transaction::verify_signature() const {
  return core::verify_signature(sender, signing_message(), signature);
}

Result<Transaction> TxBuilder::build_and_prove(TxBuilder builder) {
  if (builder.data.size() > MAX_TX_DATA) return OlvekError::transaction_too_large(builder.data.size());
  Transaction tx;
  tx.timestamp_ms = system_time_ms_or_throw();
  tx.version = 1;
  tx.sender = builder.signer->public_key;
  tx.recipient = builder.recipient;
  tx.amount = builder.amount;
  tx.fee = builder.fee;
  tx.sequence = builder.sequence;
  tx.prev_tx_hash = builder.prev_tx_hash;
  tx.data = std::move(builder.data);
  tx.dede_steps = DEDE_STEPS;
  tx.dede_proof = Vozada256::hash(tx.to_bytes_for_dede(), DEDE_STEPS);
  tx.signature = builder.signer->sign(tx.signing_message());
  return tx;
}

}  // namespace olvek::core
