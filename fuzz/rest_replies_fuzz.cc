// The REST API's answer records and what a client reads of them, on any
// bytes. The input's first byte picks a record; the rest is its body. A body
// the strict reader takes is written back to text it reads as the same
// record. The lenient readers of the `send` command agree with the strict
// ones wherever those accept: the sequence of an account, the verdict and
// message of a submission.
#include <tuple>

#include "core/json.h"
#include "fuzz/fuzz_check.h"
#include "node/rpc/records.h"

using namespace olvek;
using namespace olvek::node::rpc;

namespace {

using Records = std::tuple<StatusResponse, BlockResponse, BlocksResponse, TxResponse, TxWithBlock, MempoolResponse,
                           AccountTxsResponse, AccountResponse, AccountsResponse, PeerResponse, PeersResponse,
                           SupplyPoint, SubmitTxResponse, SubmitBlockResponse>;

template <class R>
core::Result<R> strict(std::string_view body) {
  return core::decode_record<R>(body);
}

template <class R>
std::string written(const R& record) {
  std::string out;
  json_write(out, record);
  return out;
}

template <class R>
void check_record(std::string_view body) {
  core::Result<R> record = strict<R>(body);
  if (!record) return;
  fuzz::require_round_trip(*record, written<R>, strict<R>, "REST record");
}

void check_client_readers(std::string_view body) {
  std::optional<uint64_t> sequence = read_account_sequence(body);
  std::optional<uint64_t> pending = read_account_pending_sequence(body);
  if (auto account = strict<AccountResponse>(body)) {
    fuzz::require(sequence == account->sequence, "the client reads an account's sequence", std::string(body));
    fuzz::require(pending == account->pending_sequence, "the client reads an account's pending sequence",
                  std::string(body));
  }
  SubmitTxReply reply = read_submit_tx_reply(body);
  if (auto answer = strict<SubmitTxResponse>(body)) {
    fuzz::require(reply.accepted == answer->accepted && reply.message == answer->message,
                  "the client reads a submission's verdict and message", std::string(body));
  }
}

template <size_t... I>
void check_selected(size_t pick, std::string_view body, std::index_sequence<I...>) {
  ((pick == I ? check_record<std::tuple_element_t<I, Records>>(body) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body = fuzz::as_text({data + 1, size - 1});
  constexpr size_t kinds = std::tuple_size_v<Records>;
  check_selected(data[0] % kinds, body, std::make_index_sequence<kinds>{});
  check_client_readers(body);
  return 0;
}
