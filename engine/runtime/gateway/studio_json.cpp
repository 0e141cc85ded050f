/*
 * Turns studio records into JSON text and reads the loosely formed input of the studio routes:
 * base64, query strings and limits. It also judges and merges retrieval results, and filters and
 * pages memories. The functions keep no state between calls, and input they cannot use yields an
 * empty optional or a default instead of an error. MemoryBackend::list_page is the fallback for
 * stores without paging of their own: it runs list() and puts every item through memory_matches.
 */
#include "engine/runtime/gateway/studio_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "engine/runtime/hub/hub_text.h"
#include "engine/runtime/retrieval/text_helpers.h"

namespace halvoren {
namespace {

std::string optional_text(const std::optional<std::string>& s) { return s ? json_quote(*s) : "null"; }

// NaN and infinity have no JSON form, so they are written as 0.
float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decoded(std::string_view value, bool plus_is_space) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
            // "%2F" gives 2 * 16 + 15 = 47, which is "/". The loop's own ++i then passes the "%",
            // and i += 2 the two digits.
            out.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

namespace {

// The UTF-8 repair comes after the decoding, because escapes such as %FF can produce invalid bytes
// from plain ASCII input.
std::string form_decode(std::string_view value) { return hub::to_lossy_utf8(percent_decoded(value, true)); }

// Total order for the merge: positive lexical score first; within a group higher score
// first, NaN scores last.
bool hit_before(const RetrievalHit& a, const RetrievalHit& b) {
    // A NaN lexical score compares false here and so falls into the group without keywords.
    const bool la = a.lexical_score > 0, lb = b.lexical_score > 0;
    if (la != lb) return la;
    const bool na = std::isnan(a.score), nb = std::isnan(b.score);
    // NaN needs its own case: a plain > would make it equivalent to every score, which is not the
    // consistent order std::stable_sort requires. Two NaNs count as equal.
    if (na || nb) return !na && nb;
    return a.score > b.score;
}

}  // namespace

std::string render_project_json(const ProjectRecord& p) {
    return fmt::format(
        "{{\"id\":{},\"name\":{},\"description\":{},\"system_prompt\":{},\"folder_path\":{},\"doc_count\":{},"
        "\"chunk_count\":{},\"total_bytes\":{},\"created_at\":{},\"updated_at\":{}}}",
        json_quote(p.id), json_quote(p.name), json_quote(p.description), json_quote(p.system_prompt),
        optional_text(p.folder_path), p.doc_count, p.chunk_count, p.total_bytes, p.created_at, p.updated_at);
}

std::string render_document_json(const ProjectDocument& d) {
    return fmt::format(
        "{{\"id\":{},\"project_id\":{},\"filename\":{},\"rel_path\":{},\"source_path\":{},\"size_bytes\":{},"
        "\"content_hash\":{},\"chunk_count\":{},\"char_count\":{},\"created_at\":{},\"updated_at\":{}}}",
        json_quote(d.id), json_quote(d.project_id), json_quote(d.filename), json_quote(d.rel_path),
        optional_text(d.source_path), d.size_bytes, json_quote(d.content_hash), d.chunk_count, d.char_count,
        d.created_at, d.updated_at);
}

std::string render_hit_json(const RetrievalHit& h) {
    return fmt::format(
        "{{\"doc_id\":{},\"project_id\":{},\"filename\":{},\"rel_path\":{},\"section_title\":{},\"chunk_index\":{},"
        "\"content\":{},\"score\":{:.4f},\"lexical_score\":{:.4f},\"semantic_score\":{:.4f}}}",
        json_quote(h.doc_id), json_quote(h.project_id), json_quote(h.filename), json_quote(h.rel_path),
        json_quote(h.section_title), h.chunk_index, json_quote(h.content), finite_or_zero(h.score),
        finite_or_zero(h.lexical_score), finite_or_zero(h.semantic_score));
}

std::string render_memory_items_json(const std::vector<MemoryItem>& items) {
    std::string out;
    for (const MemoryItem& m : items) {
        if (!out.empty()) out.push_back(',');
        std::string tags;
        for (const std::string& t : m.tags) {
            if (!tags.empty()) tags.push_back(',');
            tags += json_quote(t);
        }
        // A missing score, as in a plain listing, and a non-finite one both become null.
        const std::string score =
            m.score && std::isfinite(*m.score) ? fmt::format("{:.4f}", *m.score) : std::string("null");
        out += fmt::format("{{\"id\":{},\"content\":{},\"importance\":{:.2f},\"score\":{},\"tags\":[{}],\"created_at\":{}}}",
                           m.id, json_quote(m.content), m.importance, score, tags, m.created_at);
    }
    return out;
}

std::optional<std::vector<uint8_t>> decode_base64_lenient(std::string_view text) {
    std::vector<uint8_t> out;
    int group[4];
    int n = 0;
    // Turns `count` six-bit values into count - 1 bytes; the casts drop the bits that belong to
    // the byte before. "TWFu" is 19, 22, 5, 46 and gives 77, 97, 110, the text "Man".
    auto flush = [&](int count) {
        if (count >= 2) out.push_back(static_cast<uint8_t>((group[0] << 2) | (group[1] >> 4)));
        if (count >= 3) out.push_back(static_cast<uint8_t>((group[1] << 4) | (group[2] >> 2)));
        if (count >= 4) out.push_back(static_cast<uint8_t>((group[2] << 6) | group[3]));
    };
    for (char c : text) {
        if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') continue;
        if (c == '=') break;
        const int v = base64_value(c);
        if (v < 0) return std::nullopt;
        group[n++] = v;
        if (n == 4) {
            flush(4);
            n = 0;
        }
    }
    // The last group may be short: 3 values give 2 bytes, 2 give 1, and 0 or 1 give none. Entries
    // of `group` that were not filled are not read.
    flush(n);
    return out;
}

uint64_t rag_limit_from_json(const JsonValue* value) {
    constexpr uint64_t kDefault = 5;
    if (!value) return kDefault;
    const double* x = value->as_number();
    if (!x) return kDefault;
    const double v = *x;
    if (!std::isfinite(v) || v < 0.0) return kDefault;
    // 2^64 is exact as a double but does not fit uint64_t, and casting a value out of range is
    // undefined, so it is handled before the cast.
    constexpr double kTwo64 = 18446744073709551616.0;
    if (v > kTwo64) return kDefault;
    if (v == kTwo64) return UINT64_MAX;
    return static_cast<uint64_t>(v);
}

std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
    const size_t q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view rest = target.substr(q + 1);
    while (true) {
        const size_t amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        const size_t eq = piece.find('=');
        // The name is compared as it stands in the target, before any decoding; a piece without
        // "=" is passed over.
        if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
            std::string decoded = form_decode(piece.substr(eq + 1));
            // The first piece with the name decides: "?tag=&tag=a" gives none, not "a".
            if (decoded.empty()) return std::nullopt;
            return decoded;
        }
        if (amp == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(amp + 1);
    }
}

std::optional<std::string> query_project_id(std::string_view target) { return query_parameter(target, "project_id"); }

bool weak_retrieval(std::string_view query, const std::vector<RetrievalHit>& hits) {
    if (hits.empty()) return true;
    std::vector<std::string> keywords;
    retrieval::KeywordTokens tokens(query);
    while (auto k = tokens.next()) keywords.push_back(std::move(*k));
    if (keywords.empty()) return true;
    // Coverage looks at the first hit alone, so the order of `hits` matters. The space keeps a
    // match from running from the file name into the content.
    const std::string text = hub::ascii_lower(hits.front().filename) + " " + hub::ascii_lower(hits.front().content);
    size_t found = 0;
    for (const std::string& k : keywords) found += text.find(k) != std::string::npos;
    // With 3 keywords, 2 found give 0.67 and pass; with 5, 3 found give 0.6 and the result is
    // weak.
    if (static_cast<double>(found) / static_cast<double>(keywords.size()) < 0.65) return true;
    // Unlike the coverage, the best lexical score is taken over all hits.
    float best = 0;
    for (const RetrievalHit& h : hits) {
        if (!std::isnan(h.lexical_score) && h.lexical_score > best) best = h.lexical_score;
    }
    return best < 12.0f;
}

std::vector<RetrievalHit> merge_retrieval_hits(std::vector<RetrievalHit> second, const std::vector<RetrievalHit>& first,
                                               uint64_t limit) {
    std::vector<RetrievalHit> merged = std::move(second);
    for (const RetrievalHit& h : first) {
        // Compares with everything merged so far, so a repeat within `first` is dropped too. When
        // both passes hold a chunk, the copy from `second` stays, with its scores.
        const bool present = std::any_of(merged.begin(), merged.end(), [&](const RetrievalHit& m) {
            return m.doc_id == h.doc_id && m.chunk_index == h.chunk_index;
        });
        if (!present) merged.push_back(h);
    }
    // Stability matters: on equal rank, hits of `second` stay ahead of those of `first`.
    std::stable_sort(merged.begin(), merged.end(), hit_before);
    const uint64_t k = limit == 0 ? 1 : std::min<uint64_t>(limit, 20);
    if (merged.size() > k) merged.resize(static_cast<size_t>(k));
    return merged;
}

namespace {

// Bytes outside A to Z pass unchanged, so multi-byte UTF-8 characters stay intact.
char memory_filter_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `needle` (already lower-cased in ASCII) inside `hay`, ASCII case ignored.
bool memory_filter_finds(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return false;
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && memory_filter_lower(hay[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

}  // namespace

bool memory_matches(std::string_view content, std::span<const std::string_view> tags, const MemoryPageRequest& request) {
    // The tag must be equal, case included, whereas the text below may match any part of the
    // content or of a tag.
    if (!request.tag.empty() && std::find(tags.begin(), tags.end(), request.tag) == tags.end()) return false;
    if (request.text.empty()) return true;
    std::string needle(request.text);
    for (char& c : needle) c = memory_filter_lower(c);
    if (memory_filter_finds(content, needle)) return true;
    return std::any_of(tags.begin(), tags.end(), [&](std::string_view t) { return memory_filter_finds(t, needle); });
}

std::expected<MemoryPage, RuntimeError> MemoryBackend::list_page(const MemoryPageRequest& request) const {
    auto all = list();
    if (!all) return std::unexpected(all.error());
    MemoryPage page;
    std::vector<std::string_view> tags;
    for (MemoryItem& item : *all) {
        // These are views into the item's own strings, so they must be used before the item is
        // moved into the page.
        tags.assign(item.tags.begin(), item.tags.end());
        if (!memory_matches(item.content, tags, request)) continue;
        // The count goes up for every match, even one outside the page, so it must stand first in
        // the condition. With offset 2, limit 2 and five matches, numbers 0 and 1 are skipped, 2
        // and 3 are taken, 4 is just counted, and total is 5.
        if (page.total++ < request.offset || page.items.size() >= request.limit) continue;
        page.items.push_back(std::move(item));
    }
    return page;
}

}  // namespace halvoren
