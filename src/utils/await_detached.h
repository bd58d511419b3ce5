// Awaiting work that carries on without its waiter.
//
// A request coroutine that hands work to another thread or task and awaits
// the result must be able to give up, as when its client has gone and the
// request is cancelled: the await then ends at once with operation_aborted
// (thrown, like any cancelled operation under `use_awaitable`), while the
// work runs to its end on its own and its result is dropped. The work must
// therefore own everything it uses.
//
//   int n = co_await utils::AwaitDetached<int>([](auto complete) {
//     boost::asio::post(pool, [complete]() mutable { complete(nullptr, 42); });
//   });
//
// `start` is called once with `complete`, a copyable callable to be called
// once, from any thread, with an exception (or none) and the result. The
// awaiting coroutine resumes on its own executor. Terminal and partial
// cancellation end the await; the work cannot be undone, so a cancellation
// that allows no side effects (total alone) does not.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace tarvex::utils {

namespace internal {

// Where the work's result and the waiter's cancellation meet: the first to
// come completes the waiter, the other finds it gone and drops what it
// brings.
template <typename Handler, typename... Values>
class Meeting
    : public std::enable_shared_from_this<Meeting<Handler, Values...>> {
 public:
  explicit Meeting(Handler handler)
      : slot_(boost::asio::get_associated_cancellation_slot(handler)),
        // Keeps the waiter's executor busy until the waiter is completed.
        executor_(boost::asio::prefer(
            boost::asio::get_associated_executor(handler),
            boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  // Lets a cancellation of the waiter complete it at once.
  void Arm() {
    if (!slot_.is_connected()) return;
    std::weak_ptr<Meeting> weak = this->weak_from_this();
    slot_.assign([weak](boost::asio::cancellation_type type) {
      using boost::asio::cancellation_type;
      if ((type & (cancellation_type::terminal | cancellation_type::partial)) ==
          cancellation_type::none) {
        return;
      }
      if (std::shared_ptr<Meeting> self = weak.lock()) {
        self->Complete(std::make_exception_ptr(boost::system::system_error(
                           boost::asio::error::operation_aborted)),
                       Values{}...);
      }
    });
  }

  void Complete(std::exception_ptr e, Values... values) {
    std::optional<Handler> handler;
    std::optional<Executor> executor;
    {
      std::lock_guard lock(mu_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
      executor.emplace(std::move(*executor_));
      executor_.reset();
    }
    // Resumed through its executor, never inside the work's thread or the
    // emitter of the cancellation; the slot is cleared there, before the
    // waiter goes on to its next operation.
    boost::asio::post(*executor, [slot = slot_, handler = std::move(*handler),
                                  e, ... values = std::move(values)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(e, std::move(values)...);
    });
  }

 private:
  using Executor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(),
      boost::asio::execution::outstanding_work.tracked))>;

  boost::asio::cancellation_slot slot_;
  std::mutex mu_;
  std::optional<Executor> executor_;
  std::optional<Handler> handler_;  // none once completed
};

template <typename Handler, typename... Values>
class Completion {
 public:
  explicit Completion(std::shared_ptr<Meeting<Handler, Values...>> meeting)
      : meeting_(std::move(meeting)) {}
  void operator()(std::exception_ptr e, Values... values) const {
    meeting_->Complete(e, std::move(values)...);
  }

 private:
  std::shared_ptr<Meeting<Handler, Values...>> meeting_;
};

template <typename... Values>
struct Initiation {
  template <typename Handler, typename Start>
  void operator()(Handler handler, Start start) const {
    auto meeting =
        std::make_shared<Meeting<Handler, Values...>>(std::move(handler));
    meeting->Arm();
    std::move(start)(Completion<Handler, Values...>(std::move(meeting)));
  }
};

}  // namespace internal

// Starts the work with `start(complete)` and awaits its result of type `R`
// (void for none); see above.
template <typename R, typename Start>
boost::asio::awaitable<R> AwaitDetached(Start start) {
  if constexpr (std::is_void_v<R>) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(std::exception_ptr)>(
        internal::Initiation<>(), boost::asio::use_awaitable, std::move(start));
  } else {
    static_assert(std::is_default_constructible_v<R>,
                  "a cancelled await completes with a default result");
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(std::exception_ptr, R)>(
        internal::Initiation<R>(), boost::asio::use_awaitable,
        std::move(start));
  }
}

}  // namespace tarvex::utils
