// The peer studio_start_bench measures the studio's memory store against: the texts and
// their metadata in SQLite (an FTS5 table over the texts gives BM25), the vectors in an
// hnswlib graph saved beside it with saveIndex and read back with loadIndex at open.
// Any failure ends the process with a message: it is a bench, not a store.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hnswlib {
template <typename T>
class HierarchicalNSW;
class InnerProductSpace;
}  // namespace hnswlib

namespace studio_bench {

struct PeerMemory {
    std::string content;
    std::vector<float> vector;  // L2-normalised, `dims` values
    float importance = 0.5f;
    uint64_t created_at = 0;  // Unix seconds
};

struct PeerHit {
    uint64_t id = 0;
    float score = 0;
    std::string content;
};

class PeerMemoryStore {
public:
    // Opens the store in `folder` (made when missing), loading the saved vector index when
    // there is one; `capacity` is the room a new vector index is made with.
    PeerMemoryStore(const std::string& folder, uint64_t dims, uint64_t capacity);
    ~PeerMemoryStore();
    PeerMemoryStore(const PeerMemoryStore&) = delete;
    PeerMemoryStore& operator=(const PeerMemoryStore&) = delete;

    // One transaction; each vector goes into the graph under its row id.
    void insert(std::span<const PeerMemory> batch);
    // The studio recall's score over the union of the two channels' best candidates:
    // 0.45 cosine + 0.35 BM25 over the best BM25 + 0.1 recency (30-day half-life)
    // + 0.1 importance, best first.
    [[nodiscard]] std::vector<PeerHit> recall(std::string_view query, std::span<const float> embedding, size_t limit,
                                              uint64_t now);
    // Saves the vector index when it changed since the open, then closes the database.
    void close();

private:
    std::string index_path_;
    uint64_t dims_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_row_ = nullptr;
    sqlite3_stmt* insert_text_ = nullptr;
    sqlite3_stmt* text_search_ = nullptr;
    sqlite3_stmt* row_ = nullptr;
    std::unique_ptr<hnswlib::InnerProductSpace> space_;
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> vectors_;
    bool vectors_changed_ = false;
};

}  // namespace studio_bench
