// GET "/v1/models", "/api/tags", "/api/ps" and POST "/api/show". The runtime lock is held
// only while the active model's facts are copied; the folder scan runs without it.
#include <chrono>

#include <fmt/format.h>

#include "engine/runtime/gateway/routes.h"
#include "engine/runtime/gateway/studio_json.h"
#include "engine/runtime/hub/local_models.h"
#include "engine/runtime/hub/rfc3339_time.h"
#include "engine/runtime/json/json_value.h"
#include "engine/runtime/model/model_name.h"
#include "platform/ascii_text.h"
#include "platform/directory.h"

namespace halvoren {

namespace {

// A snapshot that owns all it holds: the strings are copies and the rest are plain values. A
// handler can therefore build its reply after the runtime has been released, even if another
// request unloads the model meanwhile.
struct ActiveFacts {
    std::string id;    // as listed and as replies name it
    std::string name;  // the model's own name (general.name)
    std::string architecture;
    std::string path;
    uint64_t vram_bytes = 0;
    uint64_t ram_bytes = 0;
    uint64_t max_seq_len = 0;
    bool vision = false;
};

// Has three outcomes: an error when with_runtime failed, an empty optional when the callback did
// not run, and otherwise the copied facts. Callers must test the outer result before the inner
// one.
std::expected<std::optional<ActiveFacts>, RuntimeError> active_facts(ServerState& state) {
    auto read = state.runtime->with_runtime([](ModelRuntime& rt) {
        // Positional initialisation: the values must stay in the order in which ActiveFacts
        // declares its fields. Two swapped byte counts would still compile.
        return ActiveFacts{api_model_id(rt),         rt.model_name(),              rt.layout().meta.architecture,
                           rt.model_path(),           rt.plan().vram_used_bytes, rt.plan().ram_used_bytes,
                           rt.context_len(),          rt.vision().has_value()};
    });
    if (!read) return std::unexpected(read.error());
    if (read->access != SlotAccess::Ran) return std::optional<ActiveFacts>();
    return std::optional<ActiveFacts>(std::move(*read->value));
}

}  // namespace

std::string listed_model_name(std::string_view file_name) {
    std::string stem = model_path_stem(file_name);
    return stem.empty() ? std::string(file_name) : stem;
}

// Takes the stem from the same helper as listed_model_name, so the loaded model and its own file
// in the folder end up under one id and the listings can merge the two. Without a stem the model's
// own name stands in.
std::string api_model_id(const ModelRuntime& runtime) {
    std::string stem = model_path_stem(runtime.model_path());
    return stem.empty() ? runtime.model_name() : stem;
}

namespace {

// The ids GET "/v1/models" lists: the loaded model's first, then the local files' listed
// names, each name once (ASCII case ignored).
std::expected<std::vector<std::string>, RuntimeError> openai_model_ids(ServerState& state) {
    auto active = active_facts(state);
    if (!active) return std::unexpected(active.error());
    std::vector<std::string> ids;
    // First in, so its spelling wins: with "Tiny-Q4" loaded, a file listed as "tiny-q4" counts as
    // seen and adds no second entry.
    if (*active) ids.push_back((*active)->id);
    for (const auto& m : scan_local_models(state.hardware)) {
        std::string name = listed_model_name(m.filename);
        bool seen = false;
        for (const auto& id : ids) seen = seen || platform::ascii_equals_ignore_case(id, name);
        if (!seen) ids.push_back(std::move(name));
    }
    return ids;
}

// A clock set before 1970 gives a negative count; it becomes 0, since the cast would turn -1 into
// 18446744073709551615.
uint64_t unix_seconds() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

// json_quote supplies the quotation marks, so the placeholder for the id has none around it.
// Doubled braces are fmt's way to write a single one.
std::string openai_model_entry(std::string_view id, uint64_t created) {
    return fmt::format("{{\"id\":{},\"object\":\"model\",\"created\":{},\"owned_by\":\"halvoren\"}}", json_quote(id),
                       created);
}

}  // namespace

RouteResult handle_openai_models(HttpConnection& conn, ServerState& state) {
    auto ids = openai_model_ids(state);
    if (!ids) return std::unexpected(ids.error());
    // Read once, so all entries of a reply agree. It is the time of the request, not a date of the
    // model file.
    const uint64_t created = unix_seconds();
    std::string entries;
    for (size_t i = 0; i < ids->size(); ++i) {
        if (i > 0) entries += ',';
        entries += openai_model_entry((*ids)[i], created);
    }
    return write_json_response(conn, 200, "OK", fmt::format("{{\"object\":\"list\",\"data\":[{}]}}", entries));
}

RouteResult handle_openai_model(HttpConnection& conn, ServerState& state, std::string_view encoded_id) {
    // Clients put the id into the path percent-encoded.
    const std::string wanted = percent_decoded(encoded_id, false);
    auto ids = openai_model_ids(state);
    if (!ids) return std::unexpected(ids.error());
    // Points into `ids`, which must therefore stay unchanged until the reply is written. The exact
    // spelling is tried first; the second loop has an effect only while nothing was found. Ids in
    // the list differ by more than ASCII case, so at most one can match there.
    const std::string* found = nullptr;
    for (const auto& id : *ids) {
        if (id == wanted) found = &id;
    }
    for (const auto& id : *ids) {
        if (found == nullptr && platform::ascii_equals_ignore_case(id, wanted)) found = &id;
    }
    // The wanted id is put into the message first and the whole message is quoted afterwards, so
    // quotes or backslashes in a client's id cannot break the JSON.
    if (found == nullptr) {
        return write_json_response(
            conn, 404, "Not Found",
            fmt::format("{{\"error\":{{\"message\":{},\"type\":\"invalid_request_error\",\"param\":null,"
                        "\"code\":\"model_not_found\"}}}}",
                        json_quote(fmt::format("The model `{}` does not exist", wanted))));
    }
    return write_json_response(conn, 200, "OK", openai_model_entry(*found, unix_seconds()));
}

// `seen` holds the lower-case names already written, so the scan skips the loaded model's own
// file. `modified_at` is the time of this request in each entry.
RouteResult handle_ollama_tags(HttpConnection& conn, ServerState& state) {
    const std::string now = utc_now_rfc3339();
    auto active = active_facts(state);
    if (!active) return std::unexpected(active.error());
    std::vector<std::string> seen;
    std::string entries;
    auto entry = [&](const std::string& name, uint64_t size, const std::string& arch) {
        if (!entries.empty()) entries += ',';
        const std::string qn = json_quote(name);
        const std::string qa = json_quote(arch);
        fmt::format_to(std::back_inserter(entries),
                       "{{\"name\":{},\"model\":{},\"modified_at\":{},\"size\":{},\"digest\":\"halvoren-local\","
                       "\"details\":{{\"parent_model\":\"\",\"format\":\"gguf\",\"family\":{},\"families\":[{}],"
                       "\"parameter_size\":\"local\",\"quantization_level\":\"GGUF\"}}}}",
                       qn, qn, json_quote(now), size, qa, qa);
    };
    if (*active) {
        // The facts carry no file size, so the file system is asked for it; a file whose status
        // cannot be read is listed with size 0.
        const auto st = platform::file_status((*active)->path);
        entry((*active)->id, st ? st->size : 0, (*active)->architecture);
        seen.push_back(platform::ascii_lower((*active)->id));
    }
    for (const auto& m : scan_local_models(state.hardware)) {
        const std::string name = listed_model_name(m.filename);
        std::string lower = platform::ascii_lower(name);
        bool dup = false;
        for (const auto& s : seen) dup = dup || s == lower;
        if (dup) continue;
        seen.push_back(std::move(lower));
        entry(name, m.size_bytes, m.architecture);
    }
    return write_json_response(conn, 200, "OK", fmt::format("{{\"models\":[{}]}}", entries));
}

RouteResult handle_ollama_ps(HttpConnection& conn, ServerState& state) {
    auto active = active_facts(state);
    if (!active) return std::unexpected(active.error());
    if (!*active) return write_json_response(conn, 200, "OK", "{\"models\":[]}");
    const ActiveFacts& a = **active;
    const std::string qn = json_quote(a.id);
    const std::string qa = json_quote(a.architecture);
    // Saturates instead of wrapping: with ram_bytes at 20 and vram_bytes 10 below the maximum, the
    // test finds max-10 greater than max-20 and gives the maximum.
    const uint64_t size = a.vram_bytes > UINT64_MAX - a.ram_bytes ? UINT64_MAX : a.vram_bytes + a.ram_bytes;
    return write_json_response(
        conn, 200, "OK",
        fmt::format("{{\"models\":[{{\"name\":{},\"model\":{},\"size\":{},\"digest\":\"halvoren-local\","
                    "\"details\":{{\"format\":\"gguf\",\"family\":{},\"families\":[{}]}},\"size_vram\":{}}}]}}",
                    qn, qn, size, qa, qa, a.vram_bytes));
}

// Describes the loaded model, whichever name the request gives. The requested name and the
// defaults below are used only while no model is loaded, and a body that is not a JSON object is
// no error.
RouteResult handle_ollama_show(HttpConnection& conn, ServerState& state, std::string_view body) {
    std::optional<std::string> requested;
    if (auto parsed = parse_json(body); parsed && parsed->as_object() != nullptr) {
        const JsonValue* v = parsed->get("model");
        // `name` counts only when `model` is absent; a `model` that is not a string leaves the
        // request without a name.
        if (v == nullptr) v = parsed->get("name");
        if (v != nullptr && v->as_string() != nullptr) requested = *v->as_string();
    }
    auto active = active_facts(state);
    if (!active) return std::unexpected(active.error());
    uint64_t ctx = 4096;
    std::string capabilities = "[\"completion\",\"tools\"]";
    std::string arch = "gguf";
    std::string name = requested.value_or("halvoren");
    if (*active) {
        ctx = (*active)->max_seq_len;
        if ((*active)->vision) capabilities = "[\"completion\",\"tools\",\"vision\"]";
        arch = (*active)->architecture;
        name = (*active)->name;
    }
    const std::string qa = json_quote(arch);
    return write_json_response(
        conn, 200, "OK",
        fmt::format("{{\"modelfile\":\"# Halvoren GGUF\",\"parameters\":\"num_ctx {}\",\"template\":\"\","
                    "\"capabilities\":{},\"details\":{{\"format\":\"gguf\",\"family\":{},\"families\":[{}],"
                    "\"parameter_size\":\"local\",\"quantization_level\":\"GGUF\"}},\"model_info\":{{"
                    "\"general.architecture\":{},\"general.name\":{},\"context_length\":{}}}}}",
                    ctx, capabilities, qa, qa, qa, json_quote(name), ctx));
}

}  // namespace halvoren
