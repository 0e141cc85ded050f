// Project retrieval: the engine's hybrid memory search over a project's chunks with the
// store's own filters (readability, script mismatch, minimum evidence), the hit fields read
// back from the chunk tags, and the documents' first chunks in front for questions about a
// document as a whole.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "apps/halvoren_studio/studio_chunk_tags.h"
#include "apps/halvoren_studio/studio_project_store.h"
#include "engine/runtime/retrieval/text_helpers.h"
#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace halvoren {
namespace {

constexpr float kMinVectorEvidence = 0.55f;

// "+7" and "7" read as 7; empty, signed with '-', or not all digits read as 0.
uint64_t parse_chunk_index(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

SearchHit hit_from_entry(const pelmora::MemoryEntry& e, std::string_view project_id) {
    SearchHit h;
    h.project_id = std::string(project_id);
    std::optional<std::string> doc;
    for (const pelmora::MemoryText& tag : e.tags) {
        const std::string_view t = tag;
        if (t.starts_with("doc:")) doc = std::string(t.substr(4));
        else if (t.starts_with("idx:")) h.chunk_index = parse_chunk_index(t.substr(4));
        else if (auto file = chunk_text_tag_value(t, "file")) h.filename = std::move(*file);
        else if (auto rel = chunk_text_tag_value(t, "rel")) h.rel_path = std::move(*rel);
        else if (auto sec = chunk_text_tag_value(t, "sec")) h.section_title = std::move(*sec);
    }
    h.doc_id = doc ? *doc : e.session_id ? std::string(*e.session_id) : std::string();
    if (h.rel_path.empty()) h.rel_path = h.filename;
    h.content = e.content;
    return h;
}

bool word_char(char32_t c) {
    return (c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) || (c > 0xA9 && platform::is_alphabetic(c));
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A query word of three or more letters occurs in the content (both lowered in ASCII only).
bool shares_query_word(std::string_view query, std::string_view content) {
    const std::string q = ascii_lower(query);
    const std::string c = ascii_lower(content);
    size_t pos = 0;
    while (pos < q.size()) {
        const size_t start = pos;
        size_t end = pos;
        size_t letters = 0;
        while (end < q.size()) {
            size_t next = end;
            if (!word_char(platform::decode_utf8(q, next))) break;
            end = next;
            ++letters;
        }
        if (letters >= 3 && c.find(std::string_view(q).substr(start, end - start)) != std::string::npos) return true;
        if (letters == 0) (void)platform::decode_utf8(q, end);  // past the separator
        pos = end;
    }
    return false;
}

}  // namespace

std::expected<std::vector<SearchHit>, RuntimeError> StudioProjectStore::search(
    std::string_view project_id, std::string_view query, uint64_t limit,
    const std::optional<std::vector<std::string>>& doc_ids) const {
    const std::string q(platform::trim_white_space(query));
    if (q.empty()) return std::vector<SearchHit>{};
    const uint64_t clamped = std::clamp<uint64_t>(limit, 1, 20);
    auto use = handle_.get();
    if (!use) return std::unexpected(use.error());
    pelmora::Database& db = **use;

    pelmora::MemorySearchRequest request;
    if (doc_ids) {
        for (const std::string& id : *doc_ids) request.tags.push_back(fmt::format("doc:{}", id));
    }
    request.query_text = q;
    request.query_embedding = embedder_.embed(q);
    request.namespace_name = std::string(project_id);
    request.embedding_model = std::string(kChunkEmbeddingModel);
    request.limit = clamped;
    request.candidate_limit = std::max<uint64_t>(32, clamped * 8);
    request.recency_half_life_secs = 0;
    request.rrf_constant = 20.0f;
    request.vector_weight = 0.45f;
    request.text_weight = 0.55f;
    request.recency_weight = 0.0f;
    request.importance_weight = 0.0f;
    request.min_score = 0.0f;
    // Scores on one scale for every query (0.55 of keyword strength lex / (lex + 1), 0.45 of
    // similarity), so a weak match reads weak beside a strong one; rank fusion gave every
    // second place about 0.95 of the first, however unrelated.
    request.linear_fusion = true;
    request.exact_vector_scan = false;
    auto found = db.memory_search(request, store_now());
    if (!found) return std::unexpected(db_failure("PelmoraDB RAG search", found.error()));

    // Chunks whose document row is gone (a failed or killed ingest) are never answers. The
    // row's file name and path are the document's own; a chunk's tags may hold them cut.
    auto rows = list_documents(db, project_id);
    if (!rows) return std::unexpected(rows.error());
    std::unordered_map<std::string, const DocumentRecord*> live;
    for (const DocumentRecord& d : *rows) live.emplace(d.id, &d);
    auto named_by_row = [&](SearchHit& h) {
        auto it = live.find(h.doc_id);
        if (it == live.end()) return false;
        h.filename = it->second->filename;
        h.rel_path = it->second->rel_path;
        return true;
    };

    std::vector<SearchHit> hits;
    for (const pelmora::MemoryHit& m : found->hits) {
        const std::string_view content = m.entry.content;
        if (!retrieval::is_readable_text(content)) continue;
        if (retrieval::arabic_script_mismatch(q, content) && !shares_query_word(q, content)) continue;
        if (!(m.lexical_score > 0.0f) && m.vector_similarity < kMinVectorEvidence) continue;
        SearchHit h = hit_from_entry(m.entry, project_id);
        if (!named_by_row(h)) continue;
        h.score = m.score;
        h.lexical_score = m.lexical_score;
        h.semantic_score = m.vector_similarity;
        hits.push_back(std::move(h));
    }

    const bool has_first = std::any_of(hits.begin(), hits.end(), [](const SearchHit& h) { return h.chunk_index == 0; });
    if (!retrieval::is_document_overview_query(q) || has_first) return hits;
    std::optional<std::unordered_set<std::string>> wanted;
    if (doc_ids) wanted.emplace(doc_ids->begin(), doc_ids->end());
    std::vector<SearchHit> overview = db.read_memory_index([&](const pelmora::MemoryIndex& index) {
        std::vector<SearchHit> out;
        for (const auto& [id, e] : index.entries) {
            if (!e.namespace_name || !platform::ascii_equals_ignore_case(*e.namespace_name, project_id)) continue;
            if (std::find(e.tags.begin(), e.tags.end(), "idx:0") == e.tags.end()) continue;
            SearchHit h = hit_from_entry(e, project_id);
            if (wanted && !wanted->contains(h.doc_id)) continue;
            if (!named_by_row(h)) continue;
            h.chunk_index = 0;
            if (h.section_title.empty()) h.section_title = "Page 1 / Cover";
            h.score = 0.95f;
            h.lexical_score = 0.0f;
            h.semantic_score = 0.95f;
            out.push_back(std::move(h));
        }
        return out;
    });
    if (overview.empty()) return hits;
    // Ties on rel_path fall back to the document id, so the order never depends on the map.
    std::sort(overview.begin(), overview.end(), [](const SearchHit& a, const SearchHit& b) {
        if (a.rel_path != b.rel_path) return a.rel_path < b.rel_path;
        return a.doc_id < b.doc_id;
    });
    if (overview.size() > 2) overview.resize(2);
    overview.insert(overview.end(), std::make_move_iterator(hits.begin()), std::make_move_iterator(hits.end()));
    if (overview.size() > clamped) overview.resize(clamped);
    return overview;
}

}  // namespace halvoren
