/*
 * Looks up which body members of a route name files, and finds the first of them that holds a NUL
 * byte. The router calls route_path_fields with the method and path, passes the result and the
 * parsed body to field_with_nul, and turns a hit into a 400 with nul_in_path_message. The tables
 * must name the same members as the handlers read.
 */
#include "engine/runtime/gateway/path_fields.h"

#include <array>

#include <fmt/format.h>

namespace halvoren {

namespace {

struct RoutePathFields {
    std::string_view method;
    std::string_view path;
    std::span<const std::string_view> fields;
};

constexpr std::array<std::string_view, 3> kLoadFields = {"path", "mmproj_path", "draft_path"};
// A member that handle_delete_route or handle_model_offload reads as the model's name belongs in
// its list here too, or it reaches the route without this test.
constexpr std::array<std::string_view, 3> kDeleteFields = {"model", "name", "path"};
constexpr std::array<std::string_view, 5> kOffloadFields = {"path", "filename", "model", "name", "id"};
constexpr std::array<std::string_view, 1> kDownloadFields = {"filename"};
constexpr std::array<std::string_view, 2> kShowFields = {"model", "name"};
constexpr std::array<std::string_view, 1> kProjectFields = {"folder_path"};
constexpr std::array<std::string_view, 3> kIngestFields = {"filename", "rel_path", "source_path"};

constexpr std::array<RoutePathFields, 8> kRoutePathFields = {{
    {"POST", "/api/models/load", kLoadFields},
    {"DELETE", "/api/delete", kDeleteFields},
    {"POST", "/api/models/offload", kOffloadFields},
    {"POST", "/api/models/download", kDownloadFields},
    {"POST", "/api/show", kShowFields},
    {"POST", "/api/studio/projects", kProjectFields},
    {"POST", "/api/studio/projects/update", kProjectFields},
    {"POST", "/api/studio/rag/ingest", kIngestFields},
}};

}  // namespace

// Both must match exactly. The span refers to constants and stays valid for the whole run.
std::span<const std::string_view> route_path_fields(std::string_view method, std::string_view path) {
    for (const RoutePathFields& r : kRoutePathFields)
        if (r.method == method && r.path == path) return r.fields;
    return {};
}

std::optional<std::string_view> field_with_nul(const JsonValue& body, std::span<const std::string_view> fields) {
    if (body.as_object() == nullptr) return std::nullopt;
    for (std::string_view field : fields) {
        const JsonValue* v = body.get(field);
        // Members that are absent or not strings are passed over; the route judges them.
        const std::string* s = v != nullptr ? v->as_string() : nullptr;
        if (s != nullptr && s->find('\0') != std::string::npos) return field;
    }
    return std::nullopt;
}

std::string nul_in_path_message(std::string_view field) {
    return fmt::format("`{}` holds a NUL byte; no path or file name may contain one", field);
}

}  // namespace halvoren
