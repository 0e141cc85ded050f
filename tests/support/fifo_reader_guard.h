// Tests of "a FIFO is refused at once": the call under test runs on its own thread, and if
// it has not returned after a while the FIFO gets a writer that closes at once, so a reader
// blocked in open() or read() sees end of file and the test ends (failing) instead of hanging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace halvoren::testing {

// Makes a FIFO at `path`; false when the system refuses.
inline bool make_fifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// Runs `call`; true when it returned within `limit` by itself.
template <typename Call>
bool returns_without_a_writer(const std::string& fifo, Call&& call,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread runner([&] {
        call();
        done.set_value();
    });
    const bool in_time = finished.wait_for(limit) == std::future_status::ready;
    while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        // O_RDWR never blocks on a FIFO; opened and closed it ends a waiting open and read.
        const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    runner.join();
    return in_time;
}

}  // namespace halvoren::testing
