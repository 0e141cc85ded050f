// The local project store's in-memory content: three lists in insertion order (file order
// after loading, new records appended). There are no indexes; every lookup scans a list.
// Documents and projects are the gateway's records, so they cross the RagBackend unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/runtime/gateway/studio_backends.h"

namespace halvoren {

using DocumentRecord = ProjectDocument;
using RagHit = RetrievalHit;

// One indexed piece of a document's text; never returned through the interface.
struct StoredChunk {
    std::string doc_id;
    std::string project_id;
    std::string filename;
    std::string rel_path;
    std::string section_title;
    uint64_t index = 0;  // position within its document, from 0
    std::string text;

    friend bool operator==(const StoredChunk&, const StoredChunk&) = default;
};

struct ProjectStoreData {
    std::vector<ProjectRecord> projects;
    std::vector<DocumentRecord> documents;
    std::vector<StoredChunk> chunks;
};

}  // namespace halvoren
