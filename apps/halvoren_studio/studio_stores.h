// The studio's two stores as the gateway reaches them: the memory store
// ("studio_memory.pelmo") as its MemoryBackend and the project store as its RagBackend,
// both in ~/.halvoren. Opening and closing them is this one seam: start-up calls
// open_studio_stores() before the server thread starts, and the window's close calls
// close_studio_stores() before the process exits.
#pragma once

#include <chrono>
#include <memory>

#include "apps/halvoren_studio/studio_store_base.h"
#include "engine/runtime/gateway/studio_backends.h"

namespace halvoren {

struct StudioStores {
    std::shared_ptr<const MemoryBackend> memory;  // none: the memory routes answer "unavailable"
    std::shared_ptr<const RagBackend> rag;        // none: the same for the project routes
};

// Opens both stores. A project store that cannot be opened is left out; a memory store that
// cannot be opened is replaced by an UnopenedMemoryStore that answers with the open's error.
[[nodiscard]] StudioStores open_studio_stores();

// Saves each store's memory index cache and closes it, the two stores side by side.
// Connection threads may still hold the stores and call them: each close refuses new calls,
// waits up to `in_flight_limit` for the call in flight (and gives that store up after it),
// then saves to the end, however long that takes, so a save is never cut off. True when both
// stores were saved. Called once, on the main thread, after the window has gone.
bool close_studio_stores(StudioStores& stores, std::chrono::milliseconds in_flight_limit = kStoreInFlightLimit);

}  // namespace halvoren
