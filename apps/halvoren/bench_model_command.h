// bench-model: load time, a cold turn (batched prefill of a fresh prompt, then greedy
// decoding) and a warm turn whose longer prompt starts with the cold one and so takes its
// prefix from the KV cache. Without a model path it writes a synthetic model first and
// removes it after a successful run. Four report lines go to `out`.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/compute/tensors/kv_cache.h"
#include "engine/runtime/error/runtime_error.h"

namespace halvoren {

struct BenchModelOptions {
    std::optional<std::string> model_path;
    std::string synthetic = "dense";
    uint64_t prompt_tokens = 16;
    uint64_t gen_tokens = 8;
    uint64_t threads = 0;
    KvPrecision kv_precision = KvPrecision::F16;
    std::optional<uint64_t> ring_slots;
    std::vector<std::string> unknown_options;  // option-like words that are none of the above
    std::optional<std::string> option_error;   // the first bad value
    std::vector<std::string> notes;            // values that were changed, and why
};

// Left to right; a value that is missing or that its option does not accept is the option
// error (--synthetic takes dense or moe in any case, --kv-prec what parse_kv_precision
// takes); the first word not starting with "-" is the model path, or the word after "--";
// other option-like words are collected.
[[nodiscard]] BenchModelOptions parse_bench_model_options(std::span<const std::string> words);

// The cold prompt: `count` ids (at least 2) 3 + k mod (W − 3) with W = max(vocab, 4).
[[nodiscard]] std::vector<uint32_t> bench_cold_prompt(uint64_t count, uint64_t vocab);

// Unknown options and a --threads above 4 × the logical processors get a warning on `err`.
[[nodiscard]] std::expected<void, RuntimeError> run_bench_model(std::span<const std::string> words,
                                                                std::ostream& out, std::ostream& err);

}  // namespace halvoren
