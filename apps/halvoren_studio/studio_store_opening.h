// A studio store that may not be open yet. A studio closed just before this one started may
// still be saving its stores, and holds their locks until the save is done (many seconds
// with 100,000 memories). Such a store is waited for on a thread of its own, while the
// gateway already answers: until it opens, every operation answers why not ("waiting for
// another Halvoren Studio to finish saving …"), and standard error says when the wait began
// and how it ended. Once the wait is over (the store opened, it failed otherwise, or the
// wait's limit passed), an operation on a store still not open tries the open again first,
// so a store is never given up for the rest of the program's life.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "apps/halvoren_studio/studio_store_base.h"
#include "platform/named_thread.h"

namespace halvoren {

// How long a start-up waits for another process to let go of a store before it leaves the
// open to later requests.
inline constexpr std::chrono::milliseconds kStoreLockWaitLimit{120'000};

// Whether an open failed only because another process holds the store's lock.
[[nodiscard]] bool store_locked_elsewhere(const RuntimeError& e);

template <typename Store>
class StoreOpening {
public:
    using Opener = std::function<std::expected<std::shared_ptr<Store>, RuntimeError>()>;

    // Tries the open once; when another process holds the store, says so on `log` and waits
    // for it on a thread (retrying every `retry` up to `limit`). `what` names the store in
    // the log lines ("memory store").
    StoreOpening(std::string what, Opener opener, std::ostream* log, std::chrono::milliseconds limit = kStoreLockWaitLimit,
                 std::chrono::milliseconds retry = std::chrono::milliseconds(100))
        : state_(std::make_shared<State>()) {
        state_->what = std::move(what);
        state_->opener = std::move(opener);
        state_->log = log;
        auto first = state_->opener();
        if (first) {
            state_->store = std::move(*first);
            return;
        }
        state_->error = first.error();
        if (!store_locked_elsewhere(first.error())) return;
        state_->waiting = true;
        state_->say(fmt::format("{} is locked by another process (a Halvoren Studio still saving it?); waiting for it: {}",
                                state_->what, first.error().text()));
        auto waiter = platform::NamedThread::start("halvoren-wait", 0, [state = state_, limit, retry] {
            state->wait(limit, retry);
        });
        if (waiter) {
            waiter_ = std::move(*waiter);
        } else {
            state_->waiting = false;
        }
    }
    ~StoreOpening() { stop_waiting(); }
    StoreOpening(const StoreOpening&) = delete;
    StoreOpening& operator=(const StoreOpening&) = delete;

    // The open store, or why there is none; a store neither open nor waited for is tried
    // again here.
    [[nodiscard]] std::expected<std::shared_ptr<Store>, RuntimeError> get() const {
        std::lock_guard lock(state_->mutex);
        if (state_->store) return state_->store;
        if (state_->closed) return std::unexpected(store_error("PelmoraDB store closed"));
        if (state_->waiting) {
            return std::unexpected(store_error(fmt::format(
                "waiting for another Halvoren Studio to finish saving this store ({})", state_->error->text())));
        }
        auto again = state_->opener();
        if (!again) {
            state_->error = again.error();
            return std::unexpected(again.error());
        }
        state_->store = std::move(*again);
        return state_->store;
    }

    // f(open store), or why there is none; `f` gives a std::expected with RuntimeError.
    template <typename F>
    [[nodiscard]] auto with(F&& f) const -> decltype(f(std::declval<const Store&>())) {
        auto s = get();
        if (!s) return std::unexpected(s.error());
        return f(**s);
    }

    // Ends the wait and refuses later operations; the open store, if any, for its close.
    [[nodiscard]] std::shared_ptr<Store> stop() const {
        stop_waiting();
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        return state_->store;
    }

private:
    struct State {
        std::string what;
        Opener opener;
        std::ostream* log = nullptr;
        std::mutex mutex;
        std::condition_variable woken;
        std::shared_ptr<Store> store;       // guarded by mutex
        std::optional<RuntimeError> error;  // the last failure; guarded by mutex
        bool waiting = false;               // guarded by mutex
        bool closed = false;                // guarded by mutex

        void say(const std::string& line) const {
            if (!log) return;
            *log << "halvoren_studio: " << line << '\n';
            log->flush();
        }

        void wait(std::chrono::milliseconds limit, std::chrono::milliseconds retry) {
            const auto start = std::chrono::steady_clock::now();
            std::unique_lock lock(mutex);
            while (!closed) {
                woken.wait_for(lock, retry, [&] { return closed; });
                if (closed) break;
                auto opened = opener();
                const double waited =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (opened) {
                    store = std::move(*opened);
                    say(fmt::format("{} opened after waiting {:.1f} s", what, waited));
                    break;
                }
                error = opened.error();
                if (!store_locked_elsewhere(opened.error())) {
                    say(fmt::format("{} could not be opened: {}", what, opened.error().text()));
                    break;
                }
                if (std::chrono::steady_clock::now() - start >= limit) {
                    say(fmt::format("{} is still locked after {:.0f} s; each request tries it again", what, waited));
                    break;
                }
            }
            waiting = false;
        }
    };

    void stop_waiting() const {
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
        }
        state_->woken.notify_all();
        if (waiter_.joinable()) waiter_.join();
        std::lock_guard lock(state_->mutex);
        state_->closed = false;
    }

    std::shared_ptr<State> state_;
    mutable platform::NamedThread waiter_;
};

}  // namespace halvoren
