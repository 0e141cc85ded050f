// A caller's document becomes an entry: id, revision guard, expiry, carried-over fields.
#include <limits>

#include "pelmora/memory/memory_index.h"
#include "pelmora/memory/memory_lookups.h"
#include "platform/unicode.h"

namespace pelmora {

namespace {

// Builds a complete new entry from the caller's document and hands it to add_entry, whether it
// adds or replaces. The external id decides which, and the checks on expiry, revision and id all
// pass before the entry is built.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

}  // namespace

DbResult<uint64_t> MemoryIndex::upsert(const MemoryDocument& doc, bool upsert, uint64_t now) {
    if (auto r = sync_key_indexes(); !r) return std::unexpected(r.error());
    if (doc.expires_at && doc.ttl_seconds)
        return std::unexpected(DbError::constraint("Use expires_at or ttl_seconds, not both"));

    const MemoryEntry* old = nullptr;
    if (!doc.external_id) {
        if (upsert) return std::unexpected(DbError::constraint("upsert_memory requires external_id"));
    } else {
        ExternalKey key;
        // Only the namespace is folded, so "Notes" and "notes" share external ids, while session
        // and external id must match exactly.
        if (doc.namespace_name) key.namespace_lower = platform::to_lower(*doc.namespace_name);
        key.session_id = doc.session_id;
        key.external_id = *doc.external_id;
        if (auto it = external_ids.find(key); it != external_ids.end()) {
            if (!upsert)
                return std::unexpected(DbError::constraint("external_id already exists; use upsert_memory"));
            // A key whose entry is gone leaves old null, and the document is then treated as new.
            if (auto e = entries.find(it->second); e != entries.end()) old = &e->second;
        }
    }
    // A missing entry counts as revision 0, so expecting 0 means "only if it does not exist yet".
    if (doc.expected_revision && *doc.expected_revision != (old ? old->revision : 0))
        return std::unexpected(DbError::constraint("Memory revision conflict"));

    const uint64_t id = old ? old->id : next_id;
    if (id == 0 || id == kU64Max) return std::unexpected(DbError::constraint("Memory ID space exhausted"));
    // Expiry is not carried over: an update that gives neither field clears the old one.
    std::optional<uint64_t> expires = doc.expires_at;
    if (doc.ttl_seconds) {
        // Compared by subtraction, because now + ttl could itself wrap.
        if (now > kU64Max - *doc.ttl_seconds) return std::unexpected(memory_expiry_overflow_error());
        expires = now + *doc.ttl_seconds;
    }
    if (old && old->revision == kU64Max) return std::unexpected(memory_revision_overflow_error());

    MemoryEntry e;
    e.id = id;
    e.content = doc.content;
    e.vector = memory_vector(doc.vector);
    // A replacement keeps its creation time, access history and associations; everything else
    // comes from the document.
    e.timestamp = old ? old->timestamp : now;
    e.last_accessed = old ? old->last_accessed : now;
    e.importance = doc.importance;
    e.access_count = old ? old->access_count : 0;
    e.tags = memory_texts(doc.tags);
    if (old) e.associations = old->associations;
    e.namespace_name = doc.namespace_name;
    e.session_id = doc.session_id;
    e.external_id = doc.external_id;
    e.source_version = doc.source_version;
    e.embedding_model = doc.embedding_model;
    e.expires_at = expires;
    e.revision = old ? old->revision + 1 : 1;
    e.updated_at = now;
    e.content_hash = compute_content_hash(e.content);
    // old points into entries, so it must not be read once add_entry has run.
    if (auto r = add_entry(std::move(e)); !r) return std::unexpected(r.error());
    return id;
}

}  // namespace pelmora
