#include "apps/halvoren_studio/studio_stores.h"

#include <condition_variable>
#include <mutex>

#include "platform/named_thread.h"

namespace halvoren {

// The memory and project stores on PelmoraDB are not part of the program yet: until they
// are, the gateway runs without them, as the console program runs without a memory store.
StudioStores open_studio_stores() { return {}; }

void close_studio_stores(StudioStores& stores) {
    stores.memory.reset();
    stores.rag.reset();
}

bool close_studio_stores_within(StudioStores stores, std::chrono::milliseconds limit) {
    auto shared = std::make_shared<StudioStores>(std::move(stores));
    return run_within([shared] { close_studio_stores(*shared); }, limit);
}

bool run_within(std::function<void()> task, std::chrono::milliseconds limit) {
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool finished = false;  // guarded by mutex
    };
    auto done = std::make_shared<Done>();
    auto shared_task = std::make_shared<std::function<void()>>(std::move(task));
    auto started = platform::start_detached_thread(0, [done, shared_task] {
        (*shared_task)();
        std::lock_guard lock(done->mutex);
        done->finished = true;
        done->cv.notify_all();
    });
    if (!started) {
        (*shared_task)();
        return true;
    }
    std::unique_lock lock(done->mutex);
    return done->cv.wait_for(lock, limit, [&] { return done->finished; });
}

}  // namespace halvoren
