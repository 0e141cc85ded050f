#include "apps/halvoren_studio/studio_stores.h"

#include <condition_variable>
#include <mutex>

#include "apps/halvoren_studio/studio_memory_store.h"
#include "apps/halvoren_studio/studio_project_store.h"
#include "platform/named_thread.h"

namespace halvoren {

StudioStores open_studio_stores() {
    StudioStores stores;
    if (auto memory = StudioMemoryStore::open()) stores.memory = std::move(*memory);
    if (auto projects = StudioProjectStore::open()) stores.rag = std::move(*projects);
    return stores;
}

void close_studio_stores(StudioStores& stores) {
    // Each close saves its memory index cache, so the next start need not rebuild it.
    if (auto* memory = dynamic_cast<const StudioMemoryStore*>(stores.memory.get())) memory->close();
    if (auto* projects = dynamic_cast<const StudioProjectStore*>(stores.rag.get())) projects->close();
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
