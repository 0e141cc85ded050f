/*
 * Pins down how JSON request bodies become GenerationOptions, for the general request form and for
 * the Ollama form. Values of the wrong type or sign mostly fall back to the default instead of
 * raising an error, while token limits are clamped into a range. from_ollama also honours the
 * top-level keys of the general form and then applies its nested "options" object on top. The
 * tests parse a body with json(), convert it and compare the fields.
 */
#include "engine/runtime/decoding/generation_options.h"

#include "engine/runtime/json/json_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoren {
namespace {

JsonValue json(std::string_view text) {
    auto v = parse_json(text);
    EXPECT_TRUE(v.has_value()) << text;
    return std::move(*v);
}

// Compares floats exactly as well, because an untouched default must not pass through any
// rounding.
void expect_defaults(const GenerationOptions& o) {
    EXPECT_EQ(o.temperature, 0.7f);
    EXPECT_EQ(o.top_p, 0.9f);
    EXPECT_EQ(o.top_k, 40u);
    EXPECT_EQ(o.min_p, 0.05f);
    EXPECT_EQ(o.repeat_penalty, 1.1f);
    EXPECT_EQ(o.seed, 42u);
    EXPECT_EQ(o.max_tokens, 512u);
    EXPECT_TRUE(o.stop.empty());
    EXPECT_FALSE(o.json_mode);
    EXPECT_EQ(o.repeat_window, 64u);
    EXPECT_EQ(o.add_bos, 2);
}

TEST(GenerationOptionsTest, DefaultsForEveryNonObjectBody) {
    // An empty object and valid JSON that is not an object must both give the defaults, through
    // either entry point.
    for (const char* body : {"{}", "[]", "[1,2]", "null", "\"x\"", "3", "true"}) {
        expect_defaults(GenerationOptions::from_request(json(body)));
        expect_defaults(GenerationOptions::from_ollama(json(body)));
    }
    expect_defaults(GenerationOptions{});
}

TEST(GenerationOptionsTest, FromRequestTable) {
    struct Case {
        const char* body;
        uint64_t max_tokens;
        uint64_t top_k;
        uint64_t seed;
        float temperature;
    };
    // max_tokens is clamped to 1..32768 and fractions are cut off, so 12.9 gives 12, but a
    // negative number or a string keeps 512. max_completion_tokens counts only when the max_tokens
    // key is absent; a null max_tokens still hides it. For seed, 2^64 saturates to UINT64_MAX,
    // while 1e20 is refused and leaves 42, and -0.0 counts as 0. A negative temperature is passed
    // on as it is.
    const std::vector<Case> cases = {
        {R"({"max_tokens":0})", 1, 40, 42, 0.7f},
        {R"({"max_tokens":100000})", 32768, 40, 42, 0.7f},
        {R"({"max_tokens":12.9})", 12, 40, 42, 0.7f},
        {R"({"max_tokens":-5})", 512, 40, 42, 0.7f},
        {R"({"max_tokens":"64"})", 512, 40, 42, 0.7f},
        {R"({"max_completion_tokens":300})", 300, 40, 42, 0.7f},
        {R"({"max_tokens":20,"max_completion_tokens":300})", 20, 40, 42, 0.7f},
        {R"({"max_tokens":null,"max_completion_tokens":300})", 512, 40, 42, 0.7f},
        {R"({"top_k":-1})", 512, 40, 42, 0.7f},
        {R"({"top_k":0})", 512, 0, 42, 0.7f},
        {R"({"seed":7.9})", 512, 40, 7, 0.7f},
        {R"({"seed":-1})", 512, 40, 42, 0.7f},
        {R"({"seed":-0.0})", 512, 40, 0, 0.7f},
        {R"({"seed":18446744073709551616})", 512, 40, UINT64_MAX, 0.7f},
        {R"({"seed":1e20})", 512, 40, 42, 0.7f},
        {R"({"temperature":-2})", 512, 40, 42, -2.0f},
        {R"({"temperature":"hot"})", 512, 40, 42, 0.7f},
        {R"({"temperature":0})", 512, 40, 42, 0.0f},
    };
    for (const auto& c : cases) {
        const auto o = GenerationOptions::from_request(json(c.body));
        EXPECT_EQ(o.max_tokens, c.max_tokens) << c.body;
        EXPECT_EQ(o.top_k, c.top_k) << c.body;
        EXPECT_EQ(o.seed, c.seed) << c.body;
        EXPECT_EQ(o.temperature, c.temperature) << c.body;
    }
    // min_p of 2 comes through unchanged: from_request does not limit it to 1.
    const auto floats = GenerationOptions::from_request(json(R"({"top_p":0.5,"min_p":2,"repeat_penalty":1.3})"));
    EXPECT_EQ(floats.top_p, 0.5f);
    EXPECT_EQ(floats.min_p, 2.0f);
    EXPECT_EQ(floats.repeat_penalty, 1.3f);
}

TEST(GenerationOptionsTest, StopStringsAndJsonMode) {
    using Stops = std::vector<std::string>;
    struct Case {
        const char* body;
        Stops stop;
        bool json_mode;
    };
    // Non-strings in a stop array are skipped, but an empty string is kept, which emit_token has
    // to tolerate. The presence of "stop" decides, not its value: a null there still hides
    // "stop_sequences". JSON mode needs the exact type "json_object"; a schema request does not
    // turn it on.
    const std::vector<Case> cases = {
        {R"({"stop":"END"})", {"END"}, false},
        {R"({"stop":["a",1,"b",null,""]})", {"a", "b", ""}, false},
        {R"({"stop":null,"stop_sequences":["x"]})", {}, false},
        {R"({"stop_sequences":["x"]})", {"x"}, false},
        {R"({"stop":{"a":1}})", {}, false},
        {R"({"response_format":{"type":"json_object"}})", {}, true},
        {R"({"response_format":{"type":"json_schema","json_schema":{}}})", {}, false},
        {R"({"response_format":"json_object"})", {}, false},
        {R"({"response_format":{}})", {}, false},
        {R"({"format":"json"})", {}, false},  // the Ollama key is not read here
    };
    for (const auto& c : cases) {
        const auto o = GenerationOptions::from_request(json(c.body));
        EXPECT_EQ(o.stop, c.stop) << c.body;
        EXPECT_EQ(o.json_mode, c.json_mode) << c.body;
    }
}

TEST(GenerationOptionsTest, FromOllama) {
    auto o = GenerationOptions::from_ollama(json(R"({"options":{"num_predict":0}})"));
    EXPECT_EQ(o.max_tokens, 1u);
    o = GenerationOptions::from_ollama(json(R"({"options":{"num_predict":100000}})"));
    EXPECT_EQ(o.max_tokens, 32768u);
    // A negative num_predict sets nothing, so the value found before it stays: the default 512
    // here, and the top-level 99 in the next body.
    o = GenerationOptions::from_ollama(json(R"({"options":{"num_predict":-1}})"));
    EXPECT_EQ(o.max_tokens, 512u);
    o = GenerationOptions::from_ollama(json(R"({"max_tokens":99,"options":{"num_predict":-1}})"));
    EXPECT_EQ(o.max_tokens, 99u);
    // A bad entry is dropped by itself: "hot" leaves the temperature at 0.7 while its neighbours
    // still apply.
    o = GenerationOptions::from_ollama(json(R"({"options":{"top_k":2.9,"temperature":"hot","seed":5,"top_p":0.25,"repeat_penalty":1.5,"min_p":0.5}})"));
    EXPECT_EQ(o.top_k, 2u);
    EXPECT_EQ(o.temperature, 0.7f);
    EXPECT_EQ(o.seed, 5u);
    EXPECT_EQ(o.top_p, 0.25f);
    EXPECT_EQ(o.repeat_penalty, 1.5f);
    EXPECT_EQ(o.min_p, 0.05f);  // min_p is not an Ollama option
    // Stop strings from the two places are joined, top level first, where a number in "options"
    // would replace the earlier one.
    o = GenerationOptions::from_ollama(json(R"({"stop":"top","options":{"stop":["a",3,"b"]}})"));
    EXPECT_EQ(o.stop, (std::vector<std::string>{"top", "a", "b"}));
    // Letter case does not matter, and an unusable "options" value does not keep "format" from
    // being read.
    for (const char* body : {R"({"format":"JSON"})", R"({"format":"Json","options":[1]})"}) {
        EXPECT_TRUE(GenerationOptions::from_ollama(json(body)).json_mode) << body;
    }
    // The whole word has to match, so neither a longer nor a shorter string counts, and a schema
    // object does not either.
    for (const char* body : {R"({"format":{"type":"object"}})", R"({"format":"jsonx"})", R"({"format":"js"})"}) {
        EXPECT_FALSE(GenerationOptions::from_ollama(json(body)).json_mode) << body;
    }
    // "format" never turns JSON mode off.
    EXPECT_TRUE(GenerationOptions::from_ollama(json(R"({"response_format":{"type":"json_object"},"format":"text"})")).json_mode);
    // "options" given as an array is ignored as a whole.
    o = GenerationOptions::from_ollama(json(R"({"options":[{"seed":3}]})"));
    EXPECT_EQ(o.seed, 42u);
}

}  // namespace
}  // namespace halvoren
