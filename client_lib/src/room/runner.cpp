/*
 * Drives one room from its first connect attempt to its closed report, as a coroutine on the
 * pool's runtime. start wraps run_sessions, which alternates connect cycles and worker runs. Each
 * connect cycle builds one connect manager from the filtered user data. It then waits out the
 * room's back-off before each attempt, while watching the command queue for Close or for the
 * queue's end. After every worker run the room's session is reset, and only an abandoned or
 * requested end stops the loop. The runner re-locks its weak room handle at each step, so a room
 * released between steps ends the run as abandoned.
 */
#include "room/runner.hpp"

#include <random>

#include "connect.hpp"
#include "log.hpp"
#include "room/worker.hpp"
#include "runtime/spawn.hpp"

namespace weft_client_lib::room {

using connection_pool::OpenedSession;
using downstream::RoomStatus;
using weft_common::Expected;
using weft_common::unexpected;
namespace log = weft_common::log;
namespace runtime = weft_common::runtime;

namespace {

constexpr std::string_view kLogTarget = "weft_client_lib::room";

using Attempt = Expected<OpenedSession, connect::ConnectFailure>;

// One attempt after its back-off delay, as a task of its own so that the
// cycle can wait on it and on the command queue together. The manager is
// shared with it: an abandoned attempt may still be winding down.
Task<Attempt> delayed_attempt(std::shared_ptr<connect::ConnectManager> manager,
                              std::chrono::steady_clock::duration delay) {
  // A zero or negative delay starts the attempt at once, without a timer.
  if (delay > std::chrono::steady_clock::duration::zero()) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return co_await manager->run();
}

// Rethrows only to read the message: standard exceptions give their what() text, anything else a
// fixed text.
std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Worked cases on the first cycle: 2 attempts with 0 hard failures retries, while a third attempt
// or one hard failure is fatal. When reconnecting, attempts never count: 2 hard failures still
// retries, 3 is fatal.
bool is_fatal(const connect::ConnectFailure& failure, bool reconnecting) {
  if (reconnecting) return failure.hard_failures > 2;
  return failure.hard_failures >= 1 || failure.attempts >= 3;
}

}  // namespace

Runner::Runner(std::optional<weft_common::uri::Uri> gateway, std::weak_ptr<Room> room,
               CommandReceiver upstream, std::shared_ptr<RpcFilter> filter)
    : gateway_(std::move(gateway)), room_(std::move(room)), upstream_(std::move(upstream)), filter_(std::move(filter)) {}

void Runner::emit_room_status(RoomStatus status, std::string message) const {
  auto room = room_.lock();
  if (!room || !room->downstream()) return;
  auto downstream = room->downstream();
  downstream->emit_room_status(std::move(room), status, std::move(message));
}

// Static and taking the shared pointer, so the coroutine keeps the runner alive until it ends.
Task<void> Runner::start(std::shared_ptr<Runner> runner) {
  log::write(kLogTarget, log::Level::Debug, "starting connection");
  runner->emit_room_status(RoomStatus::Joining, "initial connect");
  RoomError error;
  try {
    error = co_await runner->run_sessions();
  } catch (...) {
    // A failure that is no error value (a thread that cannot be started,
    // memory) still closes the room and says why; the pool's shutdown
    // cancelling the runner leaves no one to tell.
    auto failure = std::current_exception();
    // Cancellation propagates with no status and no session reset.
    if (runtime::is_cancellation(failure)) throw;
    error = RoomError::connect(describe(failure));
    if (auto room = runner->room_.lock()) room->session_reset();
  }
  log::write(kLogTarget, log::Level::Debug, "room closed; ", error.debug());
  // Ended before the report, so that whoever hears "closed" already finds
  // the room's queue closed. A room that was ended for us has reported.
  if (!runner->upstream_.end()) co_return;
  if (auto room = runner->room_.lock()) room->end_session();
  runner->emit_room_status(RoomStatus::Closed, error.text());
}

Task<RoomError> Runner::run_sessions() {
  bool reconnecting = false;
  for (;;) {
    auto session = co_await connect(reconnecting);
    if (!session) co_return session.error();
    auto error = co_await run_worker(std::move(*session));
    if (auto room = room_.lock()) room->session_reset();
    // Any other end, such as a lost session, reports joining with the error's text and retries
    // under the reconnecting rule of is_fatal.
    if (error.kind == RoomError::Kind::Abandoned || error.kind == RoomError::Kind::Requested) co_return error;
    emit_room_status(RoomStatus::Joining, error.text());
    reconnecting = true;
  }
}

Task<Expected<OpenedSession, RoomError>> Runner::connect(bool reconnecting) {
  std::shared_ptr<connect::ConnectManager> manager;
  {
    auto room = room_.lock();
    if (!room) co_return unexpected(RoomError::abandoned());
    Expected<UserData, RoomError> filtered = UserData{};
    {
      auto hello = room->hello();
      // The guard edits the room's stored hello, so before each connect cycle every channel-mask
      // entry except key 0 is removed for good, not just from a copy.
      std::erase_if(hello->channel_masks, [](const auto& entry) { return entry.first != 0; });
      // Filtered while the hello lock is held, the order rpc_filter.hpp asks filters to respect; a
      // refusal ends the cycle before any attempt is made.
      filtered = filter_user_data(*filter_, hello->user_data);
    }
    if (!filtered) co_return unexpected(filtered.error());
    // A new manager is made for each cycle and shared with every attempt of it.
    manager = std::make_shared<connect::ConnectManager>(room, gateway_, std::move(*filtered));
  }

  auto executor = co_await asio::this_coro::executor;
  // Which source is listed first is chosen at random on each wait, so neither a busy queue nor a
  // finished attempt is always preferred.
  std::minstd_rand order(std::random_device{}());
  for (;;) {
    std::chrono::steady_clock::duration delay;
    {
      auto room = room_.lock();
      if (!room) co_return unexpected(RoomError::abandoned());
      const auto now = room->options().clock();
      delay = room->backoff()->get_delay(now, *room->options().random);
    }
    auto attempt = runtime::spawn(executor, delayed_attempt(manager, delay));
    std::optional<RoomError> ended;
    for (;;) {
      const bool attempt_first = order() & 1;
      std::vector<runtime::Selectable*> sources{&attempt.finished(), &upstream_.selectable()};
      if (!attempt_first) std::swap(sources[0], sources[1]);
      const std::size_t index = co_await runtime::wait_any(std::move(sources));
      // index is a position in the possibly swapped list: with attempt_first false the list is
      // {queue, attempt}, so index 1 gives (false == false) and means the attempt finished.
      if ((index == 0) == attempt_first) break;
      auto message = upstream_.try_recv();
      // An empty receive is either a terminated queue, meaning the room was released, or a wake
      // with nothing to take, after which the wait repeats.
      if (!message) {
        if (upstream_.is_terminated()) {
          ended = RoomError::abandoned();
          break;
        }
        continue;
      }
      // Calls and re-sends while connecting are dropped.
      if (std::holds_alternative<RoomMessage::Close>(message->value)) {
        ended = RoomError::requested();
        break;
      }
    }
    if (ended) {
      // The aborted task may still be winding down; the manager it shares stays alive with it.
      attempt.abort();
      co_return unexpected(*ended);
    }

    auto result = co_await attempt.join();
    if (result) co_return std::move(*result);
    auto& failure = result.error();
    if (is_fatal(failure, reconnecting)) co_return unexpected(RoomError::connect(std::move(failure.message)));
    // A non-fatal failure is reported as joining with its text, and the loop computes the next
    // back-off delay.
    emit_room_status(RoomStatus::Joining, failure.message);
  }
}

Task<RoomError> Runner::run_worker(OpenedSession session) {
  auto writer = session.writer;
  {
    auto room = room_.lock();
    if (!room) co_return RoomError::abandoned();
    // A cell that is already set keeps its writer.
    (void)room->session_writer().set(writer);
  }
  // Joined is reported only after the writer has been offered to the room.
  emit_room_status(RoomStatus::Joined, "");
  auto reader = std::make_shared<connection_pool::session::SessionReader>(std::move(session.reader));
  worker::Worker worker(std::move(reader), std::move(writer), room_, filter_, upstream_);
  co_return co_await worker.run();
}

}  // namespace weft_client_lib::room
