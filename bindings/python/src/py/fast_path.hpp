#pragma once
// A handle's call served on the script's own thread: when the core is free
// and nothing is queued ahead, the request goes out from here, and the answer
// is read here too, at once, within a short wait, or when the loop finds its
// descriptor readable. Whatever queues behind the call, an answer too large
// to read here, or a loop that goes away hands the rest to the runtime.
// docs/architecture.md follows a call along this road.
#include <Python.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <poll.h>

#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "py/bridge.hpp"
#include "py/errors.hpp"
#include "py/loop.hpp"
#include "py/pace.hpp"
#include "py/ref.hpp"
#include "rt/runtime.hpp"

namespace halvo::py {

// The shared state of a handle (py/handle.hpp), which the fast path reaches
// only through a call it serves.
template <class Core>
struct HandleState;

// How long the script's thread may wait for an answer.
inline constexpr auto kAnswerWait = std::chrono::microseconds(50);
// Kinds of call whose waits are recorded apart (one per protocol method).
inline constexpr std::size_t kCallKinds = 16;

// An operation that the script's thread may serve: sent without waiting,
// its answer read when its descriptor is readable. Whatever cannot go that
// way runs on the runtime.
template <class Core>
class DirectOp {
public:
    // Sent: the script's thread reads the answer. Staged: begun, but the
    // rest, the sending included, goes on on the runtime. No: nothing
    // happened.
    enum class Begun { Sent, Staged, No };

    virtual ~DirectOp() = default;
    // A wait for room in the server's input goes inside `around`.
    virtual Begun begin(Core& core, platform::AroundWait& around) = 0;
    // Readable when poll() may have the answer.
    virtual int fd(Core& core) = 0;
    // The outcome once the answer is in; none before.
    virtual std::optional<Outcome> poll(Core& core) = 0;
    // The answer arriving is too large to read on the script's thread.
    virtual bool too_large(Core& core) = 0;
    // On the runtime: the rest of an operation begun.
    virtual asio::awaitable<Outcome> finish(Core& core) = 0;
    // On the runtime: the whole operation, when begin() did nothing.
    virtual asio::awaitable<Outcome> run(Core& core) = 0;
    // Which kind of call, below kCallKinds: answers of one kind come about
    // as fast as each other.
    virtual std::size_t kind() const { return 0; }
};

// A call served on a loop's thread, as what queues behind it sees it.
class Served {
public:
    virtual ~Served() = default;
    // From any thread: the runtime reads the answer from now on, so that
    // nothing waits for that loop to run.
    virtual void to_runtime() = 0;
};

// What the fast path keeps per handle: whether anything runs on the
// runtime, the call served on a loop's thread, and the waits' records.
class Lane {
public:
    // An operation spawned on the runtime starts, and a call served on a
    // loop's thread hands its answer over; it ends.
    void enqueue() {
        queued_.fetch_add(1, std::memory_order_acq_rel);
        std::shared_ptr<Served> d;
        {
            std::lock_guard lk(serve_mu_);
            d = std::move(serving_);
        }
        if (d) d->to_runtime();
    }
    void dequeue() { queued_.fetch_sub(1, std::memory_order_acq_rel); }
    // Nothing runs on the runtime: a call may be served on the loop's thread.
    bool idle() const { return queued_.load(std::memory_order_acquire) == 0; }

    // False when something is queued already; d then must not wait on its loop.
    bool serve(std::shared_ptr<Served> d) {
        std::lock_guard lk(serve_mu_);
        if (!idle()) return false;
        serving_ = std::move(d);
        return true;
    }
    void unserve(const Served* d) {
        std::lock_guard lk(serve_mu_);
        if (serving_.get() == d) serving_.reset();
    }

    // Holding the handle's core.
    SpinRecord& record(std::size_t kind) { return spins_[kind % kCallKinds]; }

private:
    std::atomic<std::size_t> queued_{0};
    std::mutex serve_mu_;
    std::shared_ptr<Served> serving_;  // under serve_mu_
    SpinRecord spins_[kCallKinds];
};

namespace detail {

// The lock and the state, in the order they must go: the guard first.
template <class Core>
struct Held {
    std::shared_ptr<HandleState<Core>> state;
    rt::AsyncMutex::Guard guard;
};

// On the runtime, holding the core: the rest of a call begun.
template <class Core, class Policy>
asio::awaitable<Outcome> rest_of(Held<Core> held, std::unique_ptr<DirectOp<Core>> op) {
    HandleState<Core>& s = *held.state;
    auto finished = co_await s.unless_ended(op->finish(*s.core));
    if (!finished) co_return fail(ScriptError::broken(Policy::kEnded));
    co_return std::move(*finished);
}

// On the script's thread, right after the request went out: the answer if
// it comes within kAnswerWait, else none. The wait polls, as a server that
// answers at once does so sooner than a sleeping thread wakes, but without
// the GIL, so the process's other threads run meanwhile. A large answer is
// not waited for: read in pieces while the server still writes it, it costs
// both sides more than the runtime's read.
template <class Core>
std::optional<Outcome> spin_for(DirectOp<Core>& op, Core& core) {
    using Clock = std::chrono::steady_clock;
    const int fd = op.fd(core);
    const auto until = Clock::now() + kAnswerWait;
    GilFreeWait gil_free;
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
        if (!platform::wait_fd(fd, POLLIN, until - now, platform::WaitBy::Polling, &gil_free)) continue;
        if (auto done = op.poll(core)) return done;
        if (op.too_large(core)) break;
    }
    return std::nullopt;
}

// Holding the core, right after op's request went out: its answer if the
// reader has it now, or if it comes within a short wait. No wait while other
// callbacks are ready on the loop, past the loop's turn budget, or for a
// kind whose answers keep coming late.
template <class Core>
std::optional<Outcome> answered_now(HandleState<Core>& s, DirectOp<Core>& op, Awaiter& aw) {
    Core& core = *s.core;
    if (auto done = op.poll(core)) return done;
    if (op.too_large(core)) return std::nullopt;
    if (!aw.port()->may_spin(aw.loop(), LoopPort::Clock::now())) return std::nullopt;
    SpinRecord& record = s.lane.record(op.kind());
    if (!record.may_spin()) return std::nullopt;
    auto done = spin_for(op, core);
    if (done)
        record.hit();
    else if (!op.too_large(core))
        record.miss();
    return done;
}

// Right after a request went out, while the server answers: the GIL lent
// when the thread has held it past its budget and another thread may want it.
inline void lend_when_due(HoldBudget& hold) {
    const auto now = HoldBudget::Clock::now();
    if (!hold.due(now) || !hold.lends(now, platform::others_cpu_time())) return;
    {
        NoGil lent;
        std::this_thread::sleep_for(kLendSleep);
    }
    hold.lent(HoldBudget::Clock::now());
}

// A call served on the loop's thread, from its request to its answer, until
// something queues behind it; the runtime then reads the answer instead and
// delivers it through the loop's inbox.
template <class Core, class Policy>
class Direct final : public Watcher,
                     public Cancellable,
                     public Served,
                     public std::enable_shared_from_this<Direct<Core, Policy>> {
public:
    Direct(Held<Core> held, std::unique_ptr<DirectOp<Core>> op, std::shared_ptr<Awaiter> aw)
        : held_(std::move(held)), op_(std::move(op)), aw_(std::move(aw)) {}

    // With the GIL held on the loop's thread, right after the request went
    // out and the reader found no answer, in its buffer included.
    void start() {
        auto self = this->shared_from_this();
        aw_->keep_context();
        aw_->on_cancel(self);
        if (!op_->too_large(core())) {
            fd_ = op_->fd(core());
            if (aw_->port()->watch(fd_, self)) {
                if (lane().serve(self)) return;
                aw_->port()->unwatch(fd_, this);
            }
        }
        std::lock_guard lk(mu_);
        to_runtime_locked();
    }

    void on_ready() override {
        std::optional<Outcome> done;
        {
            std::lock_guard lk(mu_);
            if (where_ != Where::Loop) return aw_->port()->unwatch(fd_, this);
            done = op_->poll(core());
            if (!done) {
                if (op_->too_large(core())) {
                    end_watch();
                    to_runtime_locked();
                }
                return;
            }
            where_ = Where::Done;
            end_watch();
            held_.guard.reset();  // the next operation may start meanwhile
        }
        aw_->settle(*done);
    }

    // The script cancelled the future. On the loop, the handle goes on at
    // once, and the answer that still comes is skipped by the next reader
    // as a stray; on the runtime, the task stops at its next wait.
    void cancel() override {
        std::lock_guard lk(mu_);
        if (where_ == Where::Runtime) return signal_->cancel();
        if (where_ != Where::Loop) return;
        where_ = Where::Done;
        end_watch();
        held_.guard.reset();
    }

    // The loop went away (its watch is gone): the rest goes on on the
    // runtime, still holding the handle, so later operations find the
    // channel in step. A cancel the loop had no turn left to pass on ends
    // it as cancel() would.
    void on_loop_gone() override {
        const bool cancelled = aw_->cancelled();
        std::lock_guard lk(mu_);
        if (where_ != Where::Loop) return;
        lane().unserve(this);
        if (cancelled) {
            where_ = Where::Done;
            held_.guard.reset();
            return;
        }
        to_runtime_locked();
    }

    void to_runtime() override {
        std::lock_guard lk(mu_);
        to_runtime_locked();
    }

private:
    enum class Where { Loop, Runtime, Done };

    Core& core() { return *held_.state->core; }
    Lane& lane() { return held_.state->lane; }

    // On the loop's thread, under mu_.
    void end_watch() {
        lane().unserve(this);
        if (fd_ >= 0) aw_->port()->unwatch(fd_, this);
    }

    // Under mu_, from any thread. The watch ends here, before the runtime
    // may see the pipe close.
    void to_runtime_locked() {
        if (where_ != Where::Loop) return;
        where_ = Where::Runtime;
        if (fd_ >= 0) aw_->port()->unwatch(fd_, this);
        signal_ = std::make_shared<rt::CancelSignal>(held_.state->strand);
        spawn_signalled(rest_of<Core, Policy>(std::move(held_), std::move(op_)), aw_, signal_);
    }

    std::mutex mu_;
    Where where_ = Where::Loop;
    Held<Core> held_;
    std::unique_ptr<DirectOp<Core>> op_;
    std::shared_ptr<Awaiter> aw_;
    std::shared_ptr<rt::CancelSignal> signal_;  // once on the runtime
    int fd_ = -1;
};

}  // namespace detail

// With the GIL held, on the script's thread: starts op on the fast path and
// settles aw (moved from) now or later; or gives op back, aw untouched, for
// the runtime to run from its start.
template <class Core, class Policy>
std::unique_ptr<DirectOp<Core>> serve_here(const std::shared_ptr<HandleState<Core>>& s,
                                           std::unique_ptr<DirectOp<Core>> op, std::shared_ptr<Awaiter>& aw) {
    using Begun = typename DirectOp<Core>::Begun;
    if (!aw->port() || !s->lane.idle()) return op;
    auto guard = s->mutex.try_lock();
    if (!guard || !s->core) return op;
    GilFreeWait gil_free;
    const Begun begun = op->begin(*s->core, gil_free);
    if (begun == Begun::No) return op;

    detail::Held<Core> held{s, std::move(*guard)};
    if (begun == Begun::Sent) detail::lend_when_due(aw->port()->hold());
    if (begun == Begun::Staged) {
        spawn(detail::rest_of<Core, Policy>(std::move(held), std::move(op)), std::move(aw), &s->strand);
        return nullptr;
    }
    if (auto done = detail::answered_now(*s, *op, *aw)) {
        held.guard.reset();
        if (aw->port()->may_finish_now(aw->loop(), LoopPort::Clock::now()))
            aw->settle(*done);
        else
            aw->settle_soon(*done);
        return nullptr;
    }
    std::make_shared<detail::Direct<Core, Policy>>(std::move(held), std::move(op), std::move(aw))->start();
    return nullptr;
}

}  // namespace halvo::py
