// JSON forms of the studio records and the small readers the studio routes share: the
// lenient base64 of uploaded PDFs, the "limit" conversion, the project_id query parameter,
// and the merge of two retrieval passes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/gateway/studio_backends.h"
#include "engine/runtime/json/json_value.h"

namespace halvoren {

[[nodiscard]] std::string render_project_json(const ProjectRecord& project);
[[nodiscard]] std::string render_document_json(const ProjectDocument& document);
[[nodiscard]] std::string render_hit_json(const RetrievalHit& hit);
// The items' objects joined by "," (no brackets); empty for no items.
[[nodiscard]] std::string render_memory_items_json(const std::vector<MemoryItem>& items);

// Base64 with "+"/"-" for 62 and "/"/"_" for 63; white space skipped; the first "=" ends the
// data; leftover bits unchecked. Any other character fails.
[[nodiscard]] std::optional<std::vector<uint8_t>> decode_base64_lenient(std::string_view text);

// A finite, non-negative number up to 2^64 truncated (2^64 gives the largest value); anything
// else 5.
[[nodiscard]] uint64_t rag_limit_from_json(const JsonValue* value);

// %XX escapes decoded (a "%" without two hex digits stays); "+" becomes a space when asked,
// as in a form-encoded query. The bytes as they come out, UTF-8 or not.
[[nodiscard]] std::string percent_decoded(std::string_view value, bool plus_is_space);

// The first `name` piece of the target's query string, form-decoded, as UTF-8 (U+FFFD for
// invalid bytes); none when absent or empty.
[[nodiscard]] std::optional<std::string> query_parameter(std::string_view target, std::string_view name);
// query_parameter(target, "project_id").
[[nodiscard]] std::optional<std::string> query_project_id(std::string_view target);

// Keyword coverage of the first hit below 0.65, or no hits, or a best lexical score below 12.
[[nodiscard]] bool weak_retrieval(std::string_view query, const std::vector<RetrievalHit>& hits);

// Second hits first, then first hits not already present by (doc_id, chunk_index); sorted
// stably: positive lexical score first, then higher score (a NaN last in its group); cut to
// the limit (0 gives 1, above 20 gives 20).
[[nodiscard]] std::vector<RetrievalHit> merge_retrieval_hits(std::vector<RetrievalHit> second,
                                                             const std::vector<RetrievalHit>& first, uint64_t limit);

}  // namespace halvoren
