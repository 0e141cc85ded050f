// The studio routes over the optional stores of ServerState (`rag`, `memory`): memory
// listing, storing, recall and deletion; project listing, creation, update, deletion and
// folder sync; document listing, ingestion, deletion and retrieval with the optional query
// rewrite. Each writes exactly one JSON reply; the result is the write's error, if any.
// No route takes a gateway lock, except the rewrite, which waits for the runtime lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/gateway/studio_backends.h"

#include "engine/runtime/gateway/routes.h"

namespace halvoren {

RouteResult handle_studio_memory(HttpConnection& conn, ServerState& state, std::string_view target);
RouteResult handle_memory_remember(HttpConnection& conn, ServerState& state, std::string_view body);
RouteResult handle_studio_memory_recall(HttpConnection& conn, ServerState& state, std::string_view body);
RouteResult handle_studio_memory_delete(HttpConnection& conn, ServerState& state, std::string_view body);

RouteResult handle_studio_projects(HttpConnection& conn, ServerState& state);
RouteResult handle_create_project(HttpConnection& conn, ServerState& state, std::string_view body);
RouteResult handle_update_project(HttpConnection& conn, ServerState& state, std::string_view body);
RouteResult handle_delete_project(HttpConnection& conn, ServerState& state, std::string_view body);
RouteResult handle_sync_project(HttpConnection& conn, ServerState& state, std::string_view body);

RouteResult handle_rag_docs(HttpConnection& conn, ServerState& state, std::string_view target);
RouteResult handle_rag_ingest(HttpConnection& conn, ServerState& state, std::string_view body);
RouteResult handle_rag_delete(HttpConnection& conn, ServerState& state, std::string_view body);
RouteResult handle_rag_query(HttpConnection& conn, ServerState& state, std::string_view body);

// The first project whose id equals `id` byte for byte; the others are dropped.
[[nodiscard]] std::optional<ProjectRecord> take_project_by_id(std::vector<ProjectRecord> projects, std::string_view id);
[[nodiscard]] std::string project_into_name(ProjectRecord project);

}  // namespace halvoren
