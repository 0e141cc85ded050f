/*
 * Turns a parsed JSON request body into generation settings, starting from the struct's defaults
 * and overwriting a field only when a usable value is found. from_request reads the top-level keys
 * and from_openai forwards to it. from_ollama starts from that result and lets the nested options
 * object override it, so a value unusable there leaves the top-level one standing.
 */
#include "engine/runtime/decoding/generation_options.h"

#include "engine/runtime/json/json_access.h"

#include <algorithm>
#include <optional>

namespace halvoren {

using namespace json_access;

namespace {

// Unsigned reading: a number from 0 to 2^64 truncated toward zero (2^64 saturates).
std::optional<uint64_t> unsigned_reading(const JsonValue* v) {
    const auto n = number_of(v);
    // The negated comparison also refuses NaN. A seed of -1 yields nothing and the caller keeps
    // what it had, while 3.9 goes on to become 3.
    if (!n || !(*n >= 0.0) || *n > 18446744073709551616.0) return std::nullopt;
    // As a double this literal rounds to 2^64, which the cast below could not represent.
    if (*n >= 18446744073709551615.0) return UINT64_MAX;  // 2^64 and the doubles just below it
    return static_cast<uint64_t>(*n);
}

// A requested 0 becomes 1, and 100000 becomes 32768.
uint64_t clamp_tokens(uint64_t n) { return std::clamp<uint64_t>(n, 1, 32768); }

// Appends without clearing, so stops from the Ollama options follow the top-level ones. Array
// items that are not strings are skipped, and duplicates stay.
void append_stop_strings(const JsonValue* v, std::vector<std::string>& out) {
    if (const std::string* s = string_of(v)) {
        out.push_back(*s);
    } else if (const auto* items = array_of(v)) {
        for (const auto& item : *items) {
            if (const std::string* s = string_of(&item)) out.push_back(*s);
        }
    }
}

}  // namespace

GenerationOptions GenerationOptions::from_request(const JsonValue& body) {
    GenerationOptions o;
    if (!is_object(body)) return o;
    if (auto f = number_of(member(body, "temperature"))) o.temperature = static_cast<float>(*f);
    if (auto f = number_of(member(body, "top_p"))) o.top_p = static_cast<float>(*f);
    if (auto k = unsigned_reading(member(body, "top_k"))) o.top_k = *k;
    if (auto f = number_of(member(body, "min_p"))) o.min_p = static_cast<float>(*f);
    if (auto f = number_of(member(body, "repeat_penalty"))) o.repeat_penalty = static_cast<float>(*f);
    if (auto s = unsigned_reading(member(body, "seed"))) o.seed = *s;
    const JsonValue* max = member(body, "max_tokens");
    // The second name counts only when the first lookup finds nothing: a max_tokens of -5 leaves
    // the default of 512 even beside a valid max_completion_tokens.
    if (max == nullptr) max = member(body, "max_completion_tokens");
    if (auto m = unsigned_reading(max)) o.max_tokens = clamp_tokens(*m);
    const JsonValue* stop = member(body, "stop");
    if (stop == nullptr) stop = member(body, "stop_sequences");
    append_stop_strings(stop, o.stop);
    const JsonValue* format = member(body, "response_format");
    const std::string* type = format != nullptr && is_object(*format) ? string_of(member(*format, "type")) : nullptr;
    o.json_mode = type != nullptr && *type == "json_object";
    o.repeat_window = 64;
    o.add_bos = 2;
    return o;
}

GenerationOptions GenerationOptions::from_openai(const JsonValue& body) { return from_request(body); }

GenerationOptions GenerationOptions::from_ollama(const JsonValue& body) {
    GenerationOptions o = from_openai(body);
    if (!is_object(body)) return o;
    const JsonValue* options = member(body, "options");
    if (options != nullptr && is_object(*options)) {
        if (auto f = number_of(member(*options, "temperature"))) o.temperature = static_cast<float>(*f);
        if (auto f = number_of(member(*options, "top_p"))) o.top_p = static_cast<float>(*f);
        if (auto k = unsigned_reading(member(*options, "top_k"))) o.top_k = *k;
        if (auto f = number_of(member(*options, "repeat_penalty"))) o.repeat_penalty = static_cast<float>(*f);
        if (auto s = unsigned_reading(member(*options, "seed"))) o.seed = *s;
        if (auto m = unsigned_reading(member(*options, "num_predict"))) o.max_tokens = clamp_tokens(*m);
        append_stop_strings(member(*options, "stop"), o.stop);
    }
    if (const std::string* format = string_of(member(body, "format"))) {
        // The length test spares copying longer strings; JSON and Json match as well. This branch
        // can only turn the mode on, so one set by response_format stays.
        if (format->size() == 4) {
            std::string lower = *format;
            for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            if (lower == "json") o.json_mode = true;
        }
    }
    return o;
}

}  // namespace halvoren
