/*
 * Stores memories in an SQLite table, an FTS5 text index and an hnswlib vector graph, and recalls
 * them by a score that blends both searches with age and importance. The table's row id ties the
 * three together: it is the text index's rowid and the graph's label. Rows and text become durable
 * when insert() commits, while the graph lives in memory until close() saves it. The prepared
 * statements are shared by all calls, so each use must end in a reset. Errors end the process
 * through peer_fail and are not returned to the caller.
 */
#include "bench/studio/peer_memory_store.h"

#include <hnswlib/hnswlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <unordered_map>

namespace studio_bench {

namespace {

// Candidates each channel hands the fusion, and the graph's search breadth.
constexpr size_t kPeerCandidates = 50;
// hnswlib searches with the larger of ef and the number of results asked for, so a value below
// kPeerCandidates would have no effect.
constexpr size_t kPeerSearchEf = 64;
// hnswlib's defaults, as bench/vector builds its graphs.
constexpr size_t kPeerGraphM = 16;
constexpr size_t kPeerGraphEfConstruction = 200;

// std::exit does not unwind the stack, so a store held in a local variable is not closed and an
// open transaction stays uncommitted.
[[noreturn]] void peer_fail(const char* what, const char* detail) {
    std::fprintf(stderr, "peer %s failed: %s\n", what, detail);
    std::exit(1);
}

// Runs all statements in the string, which lets the constructor pass several at once. Only for SQL
// whose rows, if any, can be ignored.
void peer_exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) peer_fail(sql, error ? error : "?");
}

// The flag tells SQLite that the statement will be kept for long and reused. close() finalizes it.
sqlite3_stmt* peer_prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        peer_fail(sql, sqlite3_errmsg(db));
    return stmt;
}

// For statements that return no rows. The reset is needed before the next bind, which SQLite
// refuses on a statement that has been stepped and not reset.
void peer_step_done(sqlite3* db, sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE) peer_fail(sqlite3_sql(stmt), sqlite3_errmsg(db));
    sqlite3_reset(stmt);
}

// The query's words as an FTS5 OR of quoted terms, so any word matches, as in our recall.
std::string peer_match_text(std::string_view query) {
    std::string out;
    size_t i = 0;
    while (i < query.size()) {
        while (i < query.size() && query[i] == ' ') ++i;
        const size_t start = i;
        while (i < query.size() && query[i] != ' ') ++i;
        // Reached when only spaces were left. An empty or blank query thus gives an empty string,
        // for which recall() skips the text search.
        if (i == start) break;
        if (!out.empty()) out += " OR ";
        // Quoting makes FTS5 take operators and punctuation as plain text, and a quote inside a
        // word is doubled. The query red "fox becomes "red" OR """fox".
        out += '"';
        for (const char c : query.substr(start, i - start)) out += c == '"' ? std::string("\"\"") : std::string(1, c);
        out += '"';
    }
    return out;
}

// b must hold at least a.size() values. The result is a cosine only for vectors of unit length;
// nothing here normalises them.
float peer_dot(std::span<const float> a, const float* b) {
    float sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
    return sum;
}

}  // namespace

// Opens the store in `folder` or creates it. capacity and the graph parameters count only when
// there is no saved graph, and dims must match the one that was saved.
PeerMemoryStore::PeerMemoryStore(const std::string& folder, uint64_t dims, uint64_t capacity)
    : index_path_(folder + "/memories.hnsw"), dims_(dims) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
    const std::string db_path = folder + "/memories.sqlite";
    if (sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        peer_fail("open", sqlite3_errmsg(db_));
    // As the storage bench runs SQLite: durable commits through the log.
    peer_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    // With content='memory' the text index keeps no copy of the text and does not follow changes
    // to the table, so insert() has to write to both.
    peer_exec(db_,
              "CREATE TABLE IF NOT EXISTS memory(id INTEGER PRIMARY KEY, content TEXT NOT NULL, "
              "importance REAL NOT NULL, tags TEXT NOT NULL, created_at INTEGER NOT NULL);"
              "CREATE VIRTUAL TABLE IF NOT EXISTS memory_text USING fts5(content, content='memory', "
              "content_rowid='id');");
    insert_row_ = peer_prepare(db_, "INSERT INTO memory(content, importance, tags, created_at) VALUES(?1, ?2, ?3, ?4)");
    insert_text_ = peer_prepare(db_, "INSERT INTO memory_text(rowid, content) VALUES(?1, ?2)");
    text_search_ = peer_prepare(
        db_, "SELECT rowid, bm25(memory_text) FROM memory_text WHERE memory_text MATCH ?1 ORDER BY rank LIMIT ?2");
    row_ = peer_prepare(db_, "SELECT importance, created_at, content FROM memory WHERE id = ?1");
    // The graph keeps pointing into this object for its distance function, so it must outlive
    // vectors_.
    space_ = std::make_unique<hnswlib::InnerProductSpace>(dims_);
    try {
        if (std::filesystem::exists(index_path_, ec)) {
            vectors_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), index_path_);
        } else {
            vectors_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), capacity, kPeerGraphM,
                                                                         kPeerGraphEfConstruction);
            // Makes close() write the new graph even if nothing is inserted.
            vectors_changed_ = true;
        }
    } catch (const std::exception& e) {
        peer_fail("vector index load", e.what());
    }
    // Set after either branch, because the saved graph does not carry the search breadth.
    vectors_->setEf(kPeerSearchEf);
}

PeerMemoryStore::~PeerMemoryStore() { close(); }

void PeerMemoryStore::insert(std::span<const PeerMemory> batch) {
    // One transaction spans the batch, so the cost of a durable commit is paid once and not per
    // memory.
    peer_exec(db_, "BEGIN");
    for (const PeerMemory& m : batch) {
        sqlite3_bind_text(insert_row_, 1, m.content.data(), static_cast<int>(m.content.size()), SQLITE_STATIC);
        sqlite3_bind_double(insert_row_, 2, m.importance);
        sqlite3_bind_text(insert_row_, 3, "[\"bench\"]", -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert_row_, 4, static_cast<sqlite3_int64>(m.created_at));
        peer_step_done(db_, insert_row_);
        // Read before the next insert, since writing to the text index can change the last row id.
        const sqlite3_int64 id = sqlite3_last_insert_rowid(db_);
        sqlite3_bind_int64(insert_text_, 1, id);
        sqlite3_bind_text(insert_text_, 2, m.content.data(), static_cast<int>(m.content.size()), SQLITE_STATIC);
        peer_step_done(db_, insert_text_);
        if (m.vector.size() != dims_) peer_fail("insert", "vector of the wrong size");
        try {
            // addPoint throws on a full graph, so room is made first: a graph of 1000 that is full
            // grows to 2000.
            if (vectors_->cur_element_count == vectors_->max_elements_)
                vectors_->resizeIndex(vectors_->max_elements_ * 2);
            vectors_->addPoint(m.vector.data(), static_cast<hnswlib::labeltype>(id));
        } catch (const std::exception& e) {
            peer_fail("vector insert", e.what());
        }
    }
    peer_exec(db_, "COMMIT");
    vectors_changed_ = true;
}

// Collects candidates from the text index and the graph, merges them by id, scores each one and
// returns the best `limit`, highest first.
std::vector<PeerHit> PeerMemoryStore::recall(std::string_view query, std::span<const float> embedding, size_t limit,
                                             uint64_t now) {
    struct Candidate {
        float similarity = -2.0f;  // not yet known below -1
        float lexical = 0;
    };
    std::unordered_map<uint64_t, Candidate> candidates;
    const std::string match = peer_match_text(query);
    if (!match.empty()) {
        sqlite3_bind_text(text_search_, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(text_search_, 2, static_cast<sqlite3_int64>(kPeerCandidates));
        double best = 0;
        int rc = 0;
        while ((rc = sqlite3_step(text_search_)) == SQLITE_ROW) {
            // bm25() is negative, the best the most negative: normalised to the best, as ours.
            const double bm25 = sqlite3_column_double(text_search_, 1);
            // Rows arrive best first, so the first one sets the scale: scores of -8 and -2 become
            // 1 and 0.25.
            if (best == 0) best = bm25;
            candidates[static_cast<uint64_t>(sqlite3_column_int64(text_search_, 0))].lexical =
                best != 0 ? static_cast<float>(bm25 / best) : 0.0f;
        }
        if (rc != SQLITE_DONE) peer_fail("text search", sqlite3_errmsg(db_));
        sqlite3_reset(text_search_);
    }
    // An embedding of another size, such as an empty one, leaves only the text search.
    if (embedding.size() == dims_) {
        auto nearest = vectors_->searchKnn(embedding.data(), kPeerCandidates);
        // The inner product space gives 1 minus the dot product as distance, so 0.2 turns back
        // into a similarity of 0.8.
        for (; !nearest.empty(); nearest.pop()) candidates[nearest.top().second].similarity = 1.0f - nearest.top().first;
    }
    // The factor is -ln 2 over the half-life: recency is 0.5 at an age of 2'592'000 and 0.25 at
    // twice that.
    const float decay = -0.6931472f / 2'592'000.0f;
    std::vector<PeerHit> hits;
    hits.reserve(candidates.size());
    for (auto& [id, c] : candidates) {
        if (c.similarity < -1.0f) {
            // A text hit the graph did not return: its cosine from the stored vector.
            const std::vector<float> v = vectors_->getDataByLabel<float>(id);
            c.similarity = embedding.size() == v.size() ? peer_dot(embedding, v.data()) : 0.0f;
        }
        if (c.lexical <= 0.0f && c.similarity <= 0.0f) continue;  // as ours: a hit needs one channel
        sqlite3_bind_int64(row_, 1, static_cast<sqlite3_int64>(id));
        if (sqlite3_step(row_) != SQLITE_ROW) peer_fail("row read", sqlite3_errmsg(db_));
        const auto importance = static_cast<float>(sqlite3_column_double(row_, 0));
        const auto created = static_cast<uint64_t>(sqlite3_column_int64(row_, 1));
        // The values are unsigned, so a creation time later than now is given age 0 and does not
        // wrap to a huge one.
        const float age = static_cast<float>(now > created ? now - created : 0);
        const float recency = std::min(std::exp(age * decay), 1.0f);
        // The weights add up to 1. Similarity 0.8, lexical 0.5, recency 0.5 and importance 1 give
        // 0.36 + 0.175 + 0.05 + 0.1 = 0.685.
        const float score = 0.45f * c.similarity + 0.35f * c.lexical + 0.1f * recency + 0.1f * importance;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row_, 2));
        // The text is copied here because SQLite's pointer is no longer valid after the reset
        // below.
        hits.push_back({id, score, text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(row_, 2))) : ""});
        sqlite3_reset(row_);
    }
    // Ties go to the lower id, which keeps the order independent of how the hash map iterates.
    std::sort(hits.begin(), hits.end(),
              [](const PeerHit& a, const PeerHit& b) { return a.score != b.score ? a.score > b.score : a.id < b.id; });
    if (hits.size() > limit) hits.resize(limit);
    return hits;
}

// A second call does nothing, so the destructor may follow an explicit close(). insert() and
// recall() must not be used afterwards.
void PeerMemoryStore::close() {
    if (!db_) return;
    if (vectors_changed_) {
        try {
            vectors_->saveIndex(index_path_);
        } catch (const std::exception& e) {
            peer_fail("vector index save", e.what());
        }
        ::chmod(index_path_.c_str(), 0600);
    }
    vectors_.reset();
    // sqlite3_close refuses to close while statements remain, so they go first. Finalizing a null
    // statement is harmless.
    for (sqlite3_stmt* stmt : {insert_row_, insert_text_, text_search_, row_}) sqlite3_finalize(stmt);
    insert_row_ = insert_text_ = text_search_ = row_ = nullptr;
    sqlite3_close(db_);
    db_ = nullptr;
}

}  // namespace studio_bench
