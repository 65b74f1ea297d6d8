#include "node/async/parked.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <utility>

#include "node/async/plain_executor.h"

namespace olvek::node {

namespace asio = boost::asio;

asio::execution_context::id ParkingLot::id;

ParkingLot::ParkingLot(asio::execution_context& context)
    : asio::execution_context::service(context), shared_(std::make_shared<Shared>()) {}

namespace {

// The io_context behind an executor of one, plain or in strands; null for
// other kinds of context, which are then never taken for stopped.
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  const asio::any_io_executor plain = plain_executor(executor);
  if (const auto* of_context = plain.target<asio::io_context::executor_type>()) return &of_context->context();
  return nullptr;
}

// The lot of the context, from this thread's last look-up when it is the
// same context: asking the context takes its service registry's mutex, which
// every thread of the context shares. A context destroyed and another made at
// its address is told apart by the old lot being gone.
const std::shared_ptr<ParkingLot::Shared>& lot_of(asio::execution_context& context) {
  struct Cache {
    const asio::execution_context* context = nullptr;
    std::shared_ptr<ParkingLot::Shared> lot;
  };
  thread_local Cache cache;
  if (cache.context != &context || cache.lot->gone.load()) {
    cache = {&context, asio::use_service<ParkingLot>(context).shared()};
  }
  return cache.lot;
}

}  // namespace

// Runs before the context destroys its own handlers (services shut down in
// the reverse order of their creation, and the context's scheduler came
// first), so the handlers dropped here can still post their unwinding.
void ParkingLot::shutdown() {
  std::list<std::shared_ptr<Parked>> left;
  {
    std::lock_guard<std::mutex> hold(shared_->mutex);
    shared_->gone = true;
    left.swap(shared_->parked);
  }
  for (const std::shared_ptr<Parked>& parked : left) {
    parked->abandoned();
    parked->release_handler();
  }
}

// The wake-up as posted to the coroutine's executor; it tells its waiter
// whether it ran or was destroyed unrun.
struct PostedWake {
  explicit PostedWake(std::shared_ptr<Parked> p) : parked(std::move(p)) {}
  PostedWake(PostedWake&&) noexcept = default;
  PostedWake& operator=(PostedWake&&) = delete;
  ~PostedWake() {
    if (parked) parked->drop_posted();
  }
  void operator()() {
    std::shared_ptr<Parked> running = std::move(parked);
    running->run_posted();
  }
  std::shared_ptr<Parked> parked;
};

bool Parked::attach_erased(const asio::any_io_executor& executor, asio::any_completion_handler<void(bool)> handler) {
  lot_ = lot_of(asio::query(executor, asio::execution::context));
  std::lock_guard<std::mutex> hold(lot_->mutex);
  if (lot_->gone) return false;
  if (lot_->io == nullptr) lot_->io = io_context_of(executor);
  executor_ = executor;
  handler_.swap(handler);  // Boost 1.81's move assignment recurses
  in_lot_ = lot_->parked.insert(lot_->parked.end(), shared_from_this());
  return true;
}

bool Parked::wake() {
  std::lock_guard<std::mutex> hold(lot_->mutex);  // keeps the context alive while posting
  if (lot_->gone) return false;                   // the lot abandons this waiter
  lot_->parked.erase(in_lot_);
  bool stopped = lot_->io != nullptr && lot_->io->stopped();
  woken_at_ = std::chrono::steady_clock::now();
  state_.store(stopped ? State::Refused : State::Granted);
  asio::post(executor_, PostedWake(shared_from_this()));
  return !stopped;
}

bool Parked::revoke_if_stopped(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration min_age) {
  if (state_.load() != State::Granted || now - woken_at_ < min_age) return false;
  {
    std::lock_guard<std::mutex> hold(lot_->mutex);
    // A context being destroyed drops the wake-up, which calls lost().
    if (lot_->gone || lot_->io == nullptr || !lot_->io->stopped()) return false;
  }
  State granted = State::Granted;
  return state_.compare_exchange_strong(granted, State::Revoked);
}

bool Parked::settled() const {
  State s = state_.load();
  return s == State::Revoked || s == State::Done;
}

void Parked::run_posted() {
  State granted = State::Granted;
  bool holds = state_.compare_exchange_strong(granted, State::Done);
  state_.store(State::Done);
  auto handler = std::move(handler_);
  executor_ = {};
  std::move(handler)(holds);
}

void Parked::drop_posted() {
  State granted = State::Granted;
  bool held = state_.compare_exchange_strong(granted, State::Done);
  state_.store(State::Done);
  if (held) lost();  // before the coroutine's frame goes, which may hold the primitive
  release_handler();
}

void Parked::release_handler() {
  handler_ = nullptr;
  executor_ = {};
}

}  // namespace olvek::node
