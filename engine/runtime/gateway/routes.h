// The route handlers the router calls. Each takes the connection and the shared state
// (and, for POST routes, the body), writes its own reply and returns nothing, or an error:
// for the generation and embedding routes the router answers it 500 in the family's shape
// (or as the stream's error frame); for the others it closes the connection unanswered.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/error/runtime_error.h"
#include "engine/runtime/gateway/http_connection.h"
#include "engine/runtime/gateway/http_reply.h"
#include "engine/runtime/gateway/server_state.h"

namespace halvoren {

using RouteResult = std::expected<void, RuntimeError>;

// Status and metrics (never wait for the runtime lock).
RouteResult handle_status(HttpConnection& conn, ServerState& state);
RouteResult handle_metrics(HttpConnection& conn, ServerState& state);
// Unload and cache clear (wait for the runtime lock).
RouteResult handle_unload(HttpConnection& conn, ServerState& state);
RouteResult handle_cache_clear(HttpConnection& conn, ServerState& state);

// Model listings.
RouteResult handle_openai_models(HttpConnection& conn, ServerState& state);
// GET "/v1/models/{id}": the entry the list shows for that id (percent-decoded; exact, else
// ignoring ASCII case), or 404 "model_not_found".
RouteResult handle_openai_model(HttpConnection& conn, ServerState& state, std::string_view encoded_id);
RouteResult handle_ollama_tags(HttpConnection& conn, ServerState& state);
RouteResult handle_ollama_ps(HttpConnection& conn, ServerState& state);
RouteResult handle_ollama_show(HttpConnection& conn, ServerState& state, std::string_view body);
// The listed name of a local model file: its stem, else the whole file name.
[[nodiscard]] std::string listed_model_name(std::string_view file_name);
// The id a loaded model goes by in the model listings and in the "model" of every reply:
// the stem of its file, as the listing names that file; its own name when the path has no
// usable stem.
[[nodiscard]] std::string api_model_id(const ModelRuntime& runtime);

// Model removal.
struct ModelRemoval {
    bool unloaded_active = false;
    uint64_t freed_bytes = 0;
    std::vector<std::string> removed_files;
    std::optional<std::string> catalog_id;
};
[[nodiscard]] std::expected<ModelRemoval, ErrorReply> handle_ollama_delete(ServerState& state,
                                                                           std::string_view reference);
RouteResult handle_model_offload(HttpConnection& conn, ServerState& state, std::string_view body);
// Whether the target (made canonical when it can be) equals the main path or one of the others,
// compared component by component.
[[nodiscard]] bool path_matches_any(const std::string& target, const std::string& main_path,
                                    const std::vector<std::string>& others);
// Whether the running download writes to this path.
[[nodiscard]] bool download_targets_path(DownloadState& downloads, const std::string& path);

// Model load.
RouteResult handle_model_load(HttpConnection& conn, ServerState& state, std::string_view body);

// Embeddings.
RouteResult handle_openai_embeddings(HttpConnection& conn, ServerState& state, std::string_view body);
RouteResult handle_ollama_embed(HttpConnection& conn, ServerState& state, std::string_view body, bool legacy);
// Six decimals, correctly rounded; non-finite values as 0.0; joined by ",".
[[nodiscard]] std::string format_embedding_values(const std::vector<float>& values);
// Each value in the shortest form that reads back as the same f32 (what the base64 form
// carries); non-finite values as 0.0; joined by ",".
[[nodiscard]] std::string shortest_embedding_values(const std::vector<float>& values);
// The first `dimensions` values scaled to unit length (a zero vector stays zero).
[[nodiscard]] std::vector<float> reduced_embedding(const std::vector<float>& values, size_t dimensions);
// The values as little-endian f32 bytes in standard base64 (non-finite values as 0.0), the
// form OpenAI clients ask for with "encoding_format": "base64".
[[nodiscard]] std::string base64_embedding_values(const std::vector<float>& values);
// "[" + values + "]" per vector.
[[nodiscard]] std::vector<std::string> render_embedding_arrays(const std::vector<std::vector<float>>& vectors);
// The strings of a JSON array, in order; other elements skipped.
[[nodiscard]] std::vector<std::string> json_string_list(const JsonValue::Array& elements);

// Generation routes.
RouteResult handle_openai_completions(HttpConnection& conn, ServerState& state, std::string_view body);
RouteResult handle_openai_chat_completions(HttpConnection& conn, ServerState& state, std::string_view body);
RouteResult handle_anthropic_messages(HttpConnection& conn, ServerState& state, std::string_view body);
RouteResult handle_ollama_generate(HttpConnection& conn, ServerState& state, std::string_view body);
RouteResult handle_ollama_chat(HttpConnection& conn, ServerState& state, std::string_view body);
RouteResult handle_count_tokens(HttpConnection& conn, ServerState& state, std::string_view body);

// Download cancel.
RouteResult cancel_model_download(HttpConnection& conn, ServerState& state);

}  // namespace halvoren
