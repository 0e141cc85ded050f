// Per-request sampling and stopping settings, shared by the gateway readers, the console
// program and the generation loops. A plain value; copy it freely.
#pragma once

#include "engine/runtime/json/json_value.h"

#include <cstdint>
#include <string>
#include <vector>

namespace halvoren {

struct GenerationOptions {
    std::vector<std::string> stop;  // request order; an empty string is a member like any other
    uint64_t max_tokens = 512;      // 1..32768 when read from a request
    uint64_t top_k = 40;            // 0 = no limit, 1 = greedy
    uint64_t repeat_window = 64;
    uint64_t seed = 42;
    float temperature = 0.7f;  // 0 or below = greedy
    float top_p = 0.9f;
    float min_p = 0.05f;
    float repeat_penalty = 1.1f;
    bool json_mode = false;
    uint8_t add_bos = 2;  // 0 no BOS, 1 BOS first, 2 the tokenizer's own setting

    // Reads the top-level keys of a request body (OpenAI- and Anthropic-style); every
    // missing or unusable value keeps its default. Never fails.
    [[nodiscard]] static GenerationOptions from_request(const JsonValue& body);
    // The same reader under the name the compatible APIs use.
    [[nodiscard]] static GenerationOptions from_openai(const JsonValue& body);
    // from_openai, then the Ollama "options" object and the top-level "format".
    [[nodiscard]] static GenerationOptions from_ollama(const JsonValue& body);
};

}  // namespace halvoren
