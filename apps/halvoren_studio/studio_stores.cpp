#include "apps/halvoren_studio/studio_stores.h"

#include <atomic>

#include "apps/halvoren_studio/studio_memory_store.h"
#include "apps/halvoren_studio/studio_project_store.h"
#include "platform/named_thread.h"

namespace halvoren {

StudioStores open_studio_stores() {
    StudioStores stores;
    // A memory store that cannot be opened still answers, with the reason, so the page never
    // reads it as a program without one.
    if (auto memory = StudioMemoryStore::open()) {
        stores.memory = std::move(*memory);
    } else {
        stores.memory = std::make_shared<UnopenedMemoryStore>(std::move(memory.error()));
    }
    if (auto projects = StudioProjectStore::open()) stores.rag = std::move(*projects);
    return stores;
}

bool close_studio_stores(StudioStores& stores, std::chrono::milliseconds in_flight_limit) {
    // The two databases are independent, so their saves run at once.
    std::atomic<bool> memory_saved{true};
    auto close_memory = [&] {
        if (auto* memory = dynamic_cast<const StudioMemoryStore*>(stores.memory.get())) {
            memory_saved.store(memory->close(in_flight_limit));
        }
    };
    auto beside = platform::NamedThread::start("halvoren-close", 0, close_memory);
    if (!beside) close_memory();
    bool saved = true;
    if (auto* projects = dynamic_cast<const StudioProjectStore*>(stores.rag.get())) saved = projects->close(in_flight_limit);
    if (beside) beside->join();
    stores.memory.reset();
    stores.rag.reset();
    return saved && memory_saved.load();
}

}  // namespace halvoren
