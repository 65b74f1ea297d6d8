// The JSON form of Transaction: the compact writer and the three readers.
#include "core/json.h"
#include "core/transaction.h"

namespace olvek::core {
namespace {

// Listed in the struct's declaration order, which is the key order the header promises for written
// objects.
constexpr JsonField<Transaction> kTransactionFields[] = {
    json_field<&Transaction::version>("version"),
    json_field<&Transaction::sender>("sender"),
    json_field<&Transaction::recipient>("recipient"),
    json_field<&Transaction::amount>("amount"),
    json_field<&Transaction::fee>("fee"),
    json_field<&Transaction::sequence>("sequence"),
    json_field<&Transaction::timestamp_ms>("timestamp_ms"),
    json_field<&Transaction::prev_tx_hash>("prev_tx_hash"),
    json_field<&Transaction::data>("data"),
    json_field<&Transaction::dede_proof>("dede_proof"),
    json_field<&Transaction::dede_steps>("dede_steps"),
    json_field<&Transaction::signature>("signature"),
};

// One record description, used by both read_record and write_record below.
constexpr JsonRecord<Transaction> kTransaction{"struct Transaction", kTransactionFields};

}  // namespace

bool json_read(JsonReader& r, Transaction& tx) { return read_record(r, kTransaction, tx); }

void json_write(std::string& out, const Transaction& tx) { write_record(out, kTransaction, tx); }

void Transaction::serialize(std::string& out) const { json_write(out, *this); }

// Both overloads take the same path and differ only in the input type.
Result<Transaction> Transaction::deserialize(ByteView json) { return decode_record<Transaction>(json); }

Result<Transaction> Transaction::deserialize(std::string_view json) { return decode_record<Transaction>(json); }

Result<Transaction> Transaction::deserialize_with_path(ByteView json) {
  // track_path is what adds the value's path to the error text. Without it the errors match those
  // of deserialize.
  return decode_record<Transaction>(json, {.track_path = true});
}

// Goes through the vector overload of json_write, which gives the bracketed, comma-separated list.
void serialize_transaction_list(const std::vector<Transaction>& txs, std::string& out) { json_write(out, txs); }

}  // namespace olvek::core
