// POST "/v1/embeddings", "/api/embed" and "/api/embeddings": every input embedded under one
// holding of the runtime lock.
#include <sodium.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "engine/runtime/gateway/model_activation.h"
#include "engine/runtime/gateway/routes.h"
#include "engine/runtime/json/json_value.h"

namespace halvoren {

namespace {

// The vectors stand in input order, one per input, and `tokens` is the sum over all inputs.
struct EmbeddingBatch {
    std::string model;
    std::vector<std::vector<float>> vectors;
    uint64_t tokens = 0;
};

// Inputs under a key: a string is one input, an array its strings; absent: none (nullopt),
// another kind: an empty list.
std::optional<std::vector<std::string>> inputs_under(const JsonValue& body, std::string_view key) {
    const JsonValue* v = body.get(key);
    if (v == nullptr) return std::nullopt;
    if (const std::string* s = v->as_string()) return std::vector<std::string>{*s};
    // Elements that are not strings are dropped, so ["a", 3] counts as one input.
    if (const auto* a = v->as_array()) return json_string_list(*a);
    return std::vector<std::string>{};
}

// The second key is read only when the first is absent. A first key of the wrong kind yields an
// empty list and does not fall back: {"input":5,"prompt":"a"} gives no inputs when "input" comes
// first. An empty `second` means there is no fallback key.
std::vector<std::string> read_inputs(const JsonValue& body, std::string_view first, std::string_view second) {
    const auto* obj = body.as_object();
    if (obj == nullptr || obj->empty()) return {};
    auto got = inputs_under(body, first);
    if (!got && !second.empty()) got = inputs_under(body, second);
    return got.value_or(std::vector<std::string>{});
}

// All or nothing: the first input that fails ends the loop, and the vectors made before it are
// discarded with the batch.
std::expected<EmbeddingBatch, RuntimeError> embed_texts(ModelRuntime& runtime, const std::vector<std::string>& inputs) {
    EmbeddingBatch batch;
    batch.model = api_model_id(runtime);
    for (const auto& text : inputs) {
        auto e = runtime.embed_text(text);
        if (!e) return std::unexpected(e.error());
        batch.tokens += e->tokens;
        batch.vectors.push_back(std::move(e->values));
    }
    return batch;
}

// A missing model is kept apart from the errors because the handlers answer it with their own 400
// reply, while an error is passed up to their caller.
struct EmbedOutcome {
    bool no_model = false;
    EmbeddingBatch batch;
};

// The load result is dropped on purpose: embed_request looks at the runtime itself and reports
// when no model is there. The name passed on is a view into `body`, which therefore has to outlive
// the call. A "model" that is not a string is treated like an absent one.
void activate_for(ServerState& state, const JsonValue& body) {
    std::optional<std::string_view> model;
    if (const JsonValue* m = body.get("model"); m != nullptr && m->as_string() != nullptr) model = *m->as_string();
    (void)ensure_model_loaded(state, model);
}

// Every input embedded under one holding of the runtime lock.
std::expected<EmbedOutcome, RuntimeError> embed_request(ServerState& state, const std::vector<std::string>& inputs) {
    auto guard = state.runtime->hold();
    if (guard.poisoned()) return std::unexpected(RuntimeError::http(std::string(kRuntimeLockPoisoned)));
    EmbedOutcome out;
    if (!guard.runtime()) {
        out.no_model = true;
        return out;
    }
    // Starts out as an error because the catch below only marks the guard: after an exception,
    // this initial value is what the caller receives.
    std::expected<EmbeddingBatch, RuntimeError> batch = std::unexpected(RuntimeError::http(std::string(kRuntimeLockPoisoned)));
    try {
        batch = embed_texts(*guard.runtime(), inputs);
    } catch (...) {
        guard.mark_failed();
    }
    if (!batch) return std::unexpected(batch.error());
    out.batch = std::move(*batch);
    return out;
}

}  // namespace

namespace {

// The values joined by ",", each written by `write` (non-finite values as 0.0).
template <typename Write>
std::string joined_values(const std::vector<float>& values, size_t per_value, Write write) {
    // `per_value` is only a guess at the text length per number, used to reserve space; longer
    // output still fits because the string grows.
    std::string out;
    out.reserve(values.size() * per_value);
    // Large enough for the longest "%.6f" text of a float: a sign, 39 digits, the point and 6
    // decimals make 47 characters, plus the NUL.
    char buf[64];
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ',';
        const float v = values[i];
        // JSON has no notation for NaN or infinity, so writing them as they are would make the
        // whole reply unparsable.
        if (!std::isfinite(v)) {
            out += "0.0";
            continue;
        }
        out.append(buf, write(buf, sizeof buf, v));
    }
    return out;
}

}  // namespace

// Fixed six decimals: 0.25 becomes "0.250000", and a magnitude below 0.0000005 loses its digits
// and prints as zero.
std::string format_embedding_values(const std::vector<float>& values) {
    return joined_values(values, 10, [](char* buf, size_t size, float v) {
        // glibc's printf rounds the exact binary value correctly (ties to even).
        return static_cast<size_t>(std::snprintf(buf, size, "%.6f", static_cast<double>(v)));
    });
}

// Works on the float itself, not on a widened double: 0.1f gives "0.1", where the double would
// need "0.10000000149011612" to read back exactly.
std::string shortest_embedding_values(const std::vector<float>& values) {
    return joined_values(values, 12, [](char* buf, size_t size, float v) {
        // The shortest text that reads back as this very f32 (exponent form where shorter,
        // which JSON allows).
        return static_cast<size_t>(std::to_chars(buf, buf + size, v).ptr - buf);
    });
}

// Example: {3, 4, 12} cut to 2 values has the square sum 25, so the scale is 0.2 and the result
// {0.6, 0.8}. A `dimensions` above the size keeps all values. Non-finite values are left out of
// the sum, and an all-zero vector is returned unscaled, which avoids dividing by zero.
std::vector<float> reduced_embedding(const std::vector<float>& values, size_t dimensions) {
    std::vector<float> out(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(dimensions, values.size())));
    double sum = 0.0;
    for (const float v : out) sum += std::isfinite(v) ? static_cast<double>(v) * v : 0.0;
    if (sum > 0.0) {
        const double scale = 1.0 / std::sqrt(sum);
        for (float& v : out) v = static_cast<float>(v * scale);
    }
    return out;
}

std::string base64_embedding_values(const std::vector<float>& values) {
    std::vector<unsigned char> bytes;
    bytes.reserve(values.size() * 4);
    for (const float v : values) {
        const uint32_t bits = std::bit_cast<uint32_t>(std::isfinite(v) ? v : 0.0f);
        // Shifting puts the low byte first whatever the host's byte order: 1.0f is 0x3F800000,
        // giving the bytes 00 00 80 3F and the text "AACAPw==".
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<unsigned char>(bits >> shift));
    }
    // The length macro counts the NUL that the encoder writes, so 4 bytes need 9 characters here
    // and leave 8 after the resize.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::vector<std::string> render_embedding_arrays(const std::vector<std::vector<float>>& vectors) {
    std::vector<std::string> out;
    out.reserve(vectors.size());
    for (const auto& v : vectors) out.push_back("[" + format_embedding_values(v) + "]");
    return out;
}

// Skips other kinds silently and keeps the order, so the result can be shorter than the array, and
// later indexes count the kept strings only.
std::vector<std::string> json_string_list(const JsonValue::Array& elements) {
    std::vector<std::string> out;
    for (const auto& e : elements)
        if (const std::string* s = e.as_string()) out.push_back(*s);
    return out;
}

// The body, input, format and `dimensions` syntax are checked before activate_for, so a malformed
// request is refused without loading a model. Whether `dimensions` fits can only be judged
// afterwards, from the width of the vectors produced.
RouteResult handle_openai_embeddings(HttpConnection& conn, ServerState& state, std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return write_json_response(conn, 400, "Bad Request", invalid_request_body(parsed.error().message()));
    const auto inputs = read_inputs(*parsed, "input", "");
    if (inputs.empty()) {
        return write_json_response(conn, 400, "Bad Request",
                                   "{\"error\":{\"message\":\"missing string or string[] field "
                                   "`input`\",\"type\":\"invalid_request_error\"}}");
    }
    // Absent or null means the float array; the official clients ask for base64 by default.
    bool base64 = false;
    if (const JsonValue* format = parsed->get("encoding_format"); format != nullptr && !format->is_null()) {
        const std::string* name = format->as_string();
        base64 = name != nullptr && *name == "base64";
        // Reached with base64 false: "float" passes, while any other name or a value that is not a
        // string is refused.
        if (!base64 && (name == nullptr || *name != "float")) {
            return write_json_response(conn, 400, "Bad Request",
                                       invalid_request_body("invalid `encoding_format`: expected \"float\" or \"base64\""));
        }
    }
    // "dimensions": the vector cut to its first values and scaled back to length 1.
    std::optional<size_t> dimensions;
    if (const JsonValue* d = parsed->get("dimensions"); d != nullptr && !d->is_null()) {
        const double* n = d->as_number();
        // The range test comes first because converting NaN or an out-of-range double to size_t is
        // undefined; its negated form also catches NaN. The round trip then rejects fractions: 2.5
        // becomes 2, which differs.
        if (n == nullptr || !(*n >= 1 && *n <= 1e9) || *n != static_cast<double>(static_cast<size_t>(*n))) {
            return write_json_response(conn, 400, "Bad Request",
                                       invalid_request_body("invalid `dimensions`: expected a positive whole number"));
        }
        dimensions = static_cast<size_t>(*n);
    }
    activate_for(state, *parsed);
    GeneratingGuard counted(state);
    auto outcome = embed_request(state, inputs);
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->no_model) {
        return write_json_response(conn, 400, "Bad Request",
                                   "{\"error\":{\"message\":\"no model loaded yet; load an embedding or GGUF model "
                                   "first\",\"type\":\"invalid_request_error\"}}");
    }
    if (dimensions) {
        // The first vector's width stands for the whole batch. A larger request is refused rather
        // than padded.
        const size_t width = outcome->batch.vectors.empty() ? 0 : outcome->batch.vectors.front().size();
        if (*dimensions > width) {
            return write_json_response(
                conn, 400, "Bad Request",
                invalid_request_body(fmt::format("invalid `dimensions`: the model's embeddings have {} values", width)));
        }
        for (auto& vector : outcome->batch.vectors) vector = reduced_embedding(vector, *dimensions);
    }
    std::string items;
    // "index" is the position among the accepted input strings, which is also the order of
    // embedding.
    for (size_t i = 0; i < outcome->batch.vectors.size(); ++i) {
        if (i > 0) items += ',';
        const auto& vector = outcome->batch.vectors[i];
        if (base64) {
            fmt::format_to(std::back_inserter(items), "{{\"object\":\"embedding\",\"index\":{},\"embedding\":\"{}\"}}",
                           i, base64_embedding_values(vector));
        } else {
            fmt::format_to(std::back_inserter(items), "{{\"object\":\"embedding\",\"index\":{},\"embedding\":[{}]}}",
                           i, shortest_embedding_values(vector));
        }
    }
    const uint64_t tokens = outcome->batch.tokens;
    // Embedding produces no output tokens, so the prompt count serves as the total too.
    return write_json_response(
        conn, 200, "OK",
        fmt::format("{{\"object\":\"list\",\"data\":[{}],\"model\":{},\"usage\":{{\"prompt_tokens\":{},\"total_tokens\":{}}}}}",
                    items, json_quote(outcome->batch.model), tokens, tokens));
}

// `legacy` decides two things: which key wins when both "prompt" and "input" are present, and
// whether the reply carries a single vector or the full list with model and token count.
RouteResult handle_ollama_embed(HttpConnection& conn, ServerState& state, std::string_view body, bool legacy) {
    auto parsed = parse_json(body);
    if (!parsed) return write_json_response(conn, 400, "Bad Request", ollama_error_body(parsed.error().message()));
    const auto inputs = legacy ? read_inputs(*parsed, "prompt", "input") : read_inputs(*parsed, "input", "prompt");
    if (inputs.empty())
        return write_json_response(conn, 400, "Bad Request", "{\"error\":\"missing string or string[] field `input`/`prompt`\"}");
    activate_for(state, *parsed);
    GeneratingGuard counted(state);
    auto outcome = embed_request(state, inputs);
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->no_model) return write_json_response(conn, 400, "Bad Request", "{\"error\":\"no model loaded yet\"}");
    // front() has an element here: empty inputs were refused above, and a successful batch holds
    // one vector per input.
    if (legacy) {
        return write_json_response(conn, 200, "OK",
                                   fmt::format("{{\"embedding\":[{}]}}", format_embedding_values(outcome->batch.vectors.front())));
    }
    std::string arrays;
    const auto texts = render_embedding_arrays(outcome->batch.vectors);
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) arrays += ',';
        arrays += texts[i];
    }
    return write_json_response(conn, 200, "OK",
                               fmt::format("{{\"model\":{},\"embeddings\":[{}],\"prompt_eval_count\":{}}}",
                                           json_quote(outcome->batch.model), arrays, outcome->batch.tokens));
}

}  // namespace halvoren
