// NamedThread: a joinable thread with a chosen name and stack size (pthread).
// Names longer than Linux's 15 bytes are cut. The owner must join before the
// object is destroyed; destroying a joinable thread joins it.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "platform/os_error.h"

namespace platform {

class NamedThread {
public:
    NamedThread() = default;
    NamedThread(NamedThread&& other) noexcept;
    NamedThread& operator=(NamedThread&& other) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;
    ~NamedThread();

    // Starts `body` on a new thread. Fails with the platform's error code when the
    // thread cannot be created.
    [[nodiscard]] static std::expected<NamedThread, OsError> start(std::string name, size_t stack_bytes,
                                                                   std::function<void()> body);

    [[nodiscard]] bool joinable() const { return started_; }
    void join();

private:
    unsigned long handle_ = 0;  // pthread_t
    bool started_ = false;
};

// Starts `body` on a detached, unnamed thread with the given stack size; nothing waits for
// it. Fails with the platform's error code when no thread can be created.
[[nodiscard]] std::expected<void, OsError> start_detached_thread(size_t stack_bytes, std::function<void()> body);

// The calling thread's name as the OS reports it (at most 15 bytes).
[[nodiscard]] std::string current_thread_name();

}  // namespace platform
