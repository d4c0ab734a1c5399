#pragma once
// A script handle around a core object that close empties once: the object
// behind an async mutex, operations that start in call order, a call served
// on the script's own thread when the object is free and nothing else wants
// it (py/fast_path.hpp), close that ends what stopped moving and then goes by
// a policy of the core's kind to its end, and the last share let go inside
// the runtime. A forked child's copy refuses every call (py/inherited.hpp).
#include <Python.h>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "py/bridge.hpp"
#include "py/errors.hpp"
#include "py/fast_path.hpp"
#include "py/inherited.hpp"
#include "py/ref.hpp"
#include "rt/fork.hpp"
#include "rt/runtime.hpp"

namespace halvo::py {

// How long close lets what holds the core go on with no byte moving on its
// channel before it ends it: a write the server reads, or an answer on its
// way, finishes; a server that stopped does not hold close up.
inline constexpr auto kCloseStall = std::chrono::milliseconds(500);
inline constexpr auto kCloseTick = std::chrono::milliseconds(20);

// What every share of one handle points to.
template <class Core>
struct HandleState {
    rt::AsyncMutex mutex;
    std::optional<Core> core;  // under the mutex; empty once closed
    rt::Strand strand = rt::make_strand();
    rt::Origin origin;
    Lane lane;
    // On the strand: close is ending what holds the core; `ended` wakes
    // what waits on the server meanwhile.
    bool ending = false;
    std::optional<asio::steady_timer> ended;

    explicit HandleState(Core c) : core(std::move(c)) {}

    // On the strand, holding the core: op's value, or none when close ends
    // it (before it starts, or while it waits; a frame write goes on until
    // it ends or close cuts it).
    template <class T>
    asio::awaitable<std::optional<T>> unless_ended(asio::awaitable<T> op);

private:
    // On the strand: returns once close ends the calls in flight.
    asio::awaitable<void> ended_wait() {
        if (!ended) ended.emplace(strand, asio::steady_timer::time_point::max());
        asio::error_code ignored;
        co_await ended->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
};

namespace detail {

// op's value, or what it threw, as a value: a race must not wait on for
// the other side when this one fails. A struct, not a variant, which a race
// would flatten.
template <class T>
struct Caught {
    std::optional<T> value;
    std::exception_ptr error;
};

template <class T>
asio::awaitable<Caught<T>> caught(asio::awaitable<T> op) {
    Caught<T> out;
    try {
        out.value.emplace(co_await std::move(op));
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

}  // namespace detail

template <class Core>
template <class T>
asio::awaitable<std::optional<T>> HandleState<Core>::unless_ended(asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    if (ending) co_return std::nullopt;
    auto running = detail::caught(std::move(op));
    auto waiting = ended_wait();
    auto racing = std::move(running) || std::move(waiting);
    auto raced = co_await std::move(racing);
    if (raced.index() == 1) co_return std::nullopt;
    auto& got = std::get<0>(raced);
    if (got.error) std::rethrow_exception(got.error);
    co_return std::move(got.value);
}

// What a handle does by the kind of its core.
template <class P, class Core>
concept HandlePolicy = requires(Core& core, Core owned) {
    // What an operation on a closed handle fails with.
    { P::kClosed } -> std::convertible_to<const char*>;
    // What a call that close ended fails with.
    { P::kEnded } -> std::convertible_to<const char*>;
    // What a forked child's call on its copy fails with, at the call.
    { P::kInherited } -> std::convertible_to<const char*>;
    // Bytes moved on the core's channel so far; from any thread.
    { P::progress(core) } -> std::same_as<uint64_t>;
    // Ends a write stuck on a peer that stopped reading.
    P::cut(core);
    // What close does with the core.
    { P::end(std::move(owned)) } -> std::same_as<asio::awaitable<void>>;
};

template <class Core, HandlePolicy<Core> Policy>
class Handle {
public:
    explicit Handle(Core core) : state_(std::make_shared<HandleState<Core>>(std::move(core))) {}
    Handle(Handle&&) noexcept = default;
    Handle& operator=(Handle&&) = delete;
    // Collected without close: an operation still in flight holds a share
    // and lets it go on the runtime, where the last share's hang-up runs as
    // a task. A forked child's copy lets go of the core here and keeps the
    // rest, which is bound to its parent's runtime, untouched for good.
    ~Handle() {
        if (!state_ || rt::ours(state_->strand.context())) return;
        state_->core.reset();
        rt::abandon(std::move(state_));
    }

    // An operation on the runtime, in call order: op(Core&) gives an
    // awaitable of Result<T, ScriptError>.
    template <class F>
    Ref run(F op) {
        refuse_inherited(state_->origin, Policy::kInherited);
        auto aw = Awaiter::create();
        Ref fut = aw->future();
        auto erased = [op = std::move(op)](Core& c) mutable { return erase(op(c)); };
        spawn_counted(on_open(state_, std::move(erased)), std::move(aw));
        return fut;
    }

    // An operation that the script's thread serves when the core is free
    // and nothing is queued ahead of it (py/fast_path.hpp); otherwise as run().
    Ref call(std::unique_ptr<DirectOp<Core>> op) {
        refuse_inherited(state_->origin, Policy::kInherited);
        auto aw = Awaiter::create();
        Ref fut = aw->future();
        if (auto whole = serve_here<Core, Policy>(state_, std::move(op), aw)) {
            auto run_whole = [o = std::move(whole)](Core& c) { return o->run(c); };
            spawn_counted(on_open(state_, std::move(run_whole)), std::move(aw));
        }
        return fut;
    }

    // An operation whose value goes to fn (call_later), in call order with
    // the rest: op(Core*) gives an awaitable of that value and runs holding
    // the core, or with none once the handle is closed.
    template <class F>
    void later(Ref fn, F op) {
        refuse_inherited(state_->origin, Policy::kInherited);
        auto held = [](std::shared_ptr<HandleState<Core>> s, F op) -> decltype(op(nullptr)) {
            auto guard = co_await s->mutex.lock();
            if (s->core) {
                auto done = co_await s->unless_ended(op(&*s->core));
                if (done) co_return std::move(*done);
            }
            // Closed, or ended by close: as closed.
            co_return co_await op(nullptr);
        };
        call_later(std::move(fn), counted(held(state_, std::move(op))), &state_->strand);
    }

    // Empties the handle once what holds it is done (at the call when
    // nothing does), then hands the core to the policy; never fails. What
    // holds the core goes on while bytes move on its channel; once none has
    // moved for a while, close ends it (and what queued before close): a
    // call fails with kEnded, a write stuck on a peer that stopped reading is
    // cut. Cancelled before it has the core, close leaves the handle open;
    // once it has it, the policy's end runs to its end all the same, and
    // only the waiting stops.
    Ref close() {
        refuse_inherited(state_->origin, Policy::kInherited);
        auto closing = [](std::shared_ptr<HandleState<Core>> s,
                          std::optional<Core> taken) -> asio::awaitable<Result<void, ScriptError>> {
            using namespace asio::experimental::awaitable_operators;
            struct Reset {
                bool& ending;
                ~Reset() { ending = false; }
            } reset{s->ending};
            if (!taken) {
                auto locking = s->mutex.lock();
                auto watching = end_when_stalled(s);
                auto racing = std::move(locking) || std::move(watching);
                auto got = co_await std::move(racing);
                auto guard = std::move(std::get<0>(got));
                taken.swap(s->core);
            }
            if (taken) {
                auto ending = Policy::end(std::move(*taken));
                co_await rt::run_to_end(std::move(ending));
            }
            co_return Result<void, ScriptError>();
        };
        auto aw = Awaiter::create();
        Ref fut = aw->future();
        auto taken = take_if_free();
        spawn_counted(erase(closing(state_, std::move(taken))), std::move(aw));
        return fut;
    }

private:
    // The core, when nothing holds it or waits for it: a close that takes it
    // here has begun, with no wait a cancel could land in first.
    std::optional<Core> take_if_free() {
        std::optional<Core> taken;
        if (!state_->lane.idle()) return taken;
        if (auto guard = state_->mutex.try_lock()) taken.swap(state_->core);
        return taken;
    }

    // op(Core&) gives an awaitable of Outcome; it runs holding the core.
    template <class F>
    static asio::awaitable<Outcome> on_open(std::shared_ptr<HandleState<Core>> s, F op) {
        auto guard = co_await s->mutex.lock();
        if (!s->core) co_return fail(ScriptError::halvo(Policy::kClosed));
        auto outcome = co_await s->unless_ended(op(*s->core));
        if (!outcome) co_return fail(ScriptError::broken(Policy::kEnded));
        co_return std::move(*outcome);
    }

    // On the strand, racing close's wait for the lock; never returns. Ends
    // what holds the core once no byte has moved on its channel for a while.
    static asio::awaitable<void> end_when_stalled(std::shared_ptr<HandleState<Core>> s) {
        using Clock = std::chrono::steady_clock;
        uint64_t seen = s->core ? Policy::progress(*s->core) : 0;
        auto since = Clock::now();
        for (;;) {
            co_await rt::sleep(kCloseTick);
            const uint64_t now_seen = s->core ? Policy::progress(*s->core) : 0;
            const auto now = Clock::now();
            if (now_seen != seen) {
                seen = now_seen;
                since = now;
                continue;
            }
            if (s->ending || now - since < kCloseStall) continue;
            s->ending = true;
            if (s->ended) s->ended->cancel();
            if (s->core) Policy::cut(*s->core);
        }
    }

    // Queued from now until op ends.
    template <class T>
    asio::awaitable<T> counted(asio::awaitable<T> op) {
        state_->lane.enqueue();
        auto count = [](std::shared_ptr<HandleState<Core>> s, asio::awaitable<T> o) -> asio::awaitable<T> {
            struct Done {
                HandleState<Core>& s;
                ~Done() { s.lane.dequeue(); }
            } done{*s};
            co_return co_await std::move(o);
        };
        return count(state_, std::move(op));
    }

    void spawn_counted(asio::awaitable<Outcome> op, std::shared_ptr<Awaiter> aw) {
        spawn(counted(std::move(op)), std::move(aw), &state_->strand);
    }

    std::shared_ptr<HandleState<Core>> state_;
};

}  // namespace halvo::py
