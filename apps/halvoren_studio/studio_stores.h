// The studio's two stores as the gateway reaches them: the memory store
// ("studio_memory.pelmo") as its MemoryBackend and the project store as its RagBackend,
// both in ~/.halvoren. Opening and closing them is this one seam: start-up calls
// open_studio_stores() before the server thread starts, and the window's close calls
// close_studio_stores() before the process exits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "engine/runtime/gateway/studio_backends.h"

namespace halvoren {

struct StudioStores {
    std::shared_ptr<const MemoryBackend> memory;  // none: the memory routes answer "unavailable"
    std::shared_ptr<const RagBackend> rag;        // none: the same for the project routes
};

// Opens both stores; one that cannot be opened is left out without a message.
[[nodiscard]] StudioStores open_studio_stores();

// Saves the memory index cache and closes both stores. Connection threads may still hold the
// stores and call them while this runs, so each store's close must leave it answering errors,
// not crash. Called once, on the main thread, after the event loop has ended.
void close_studio_stores(StudioStores& stores);

// close_studio_stores on a thread of its own, waited for at most `limit`: a store operation
// of a request still in flight cannot hold the exit longer than that. True when the close
// finished in time.
bool close_studio_stores_within(StudioStores stores, std::chrono::milliseconds limit);

// Runs `task` on a detached thread and waits at most `limit` for it; true when it finished.
// When no thread can start, runs it on the caller's thread (saving comes before the limit).
bool run_within(std::function<void()> task, std::chrono::milliseconds limit);

}  // namespace halvoren
