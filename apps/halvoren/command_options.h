// Options of run, chat, ui and serve (and the start without arguments): pairs of an
// option name and its value after the command word and the model path.
//
// Scanning rule, the same for every scan: names compare whole and case-sensitively; a flag
// advances by 1; a value option needs the next element. A numeric value, a --kv-prec or a
// --profile name that is missing or that nothing accepts is the command's option error
// (status 2, option_scan.h); a counted option takes no 0 where it says "positive"; anything
// unrecognised is skipped (option-like words are collected for a warning); a later
// occurrence overwrites an earlier one.
//
// parse_model_load_options runs first over the whole list (profile, projector, draft);
// each command's own scan then writes its values over it, so --ctx, --ring-slots,
// --threads, --kv-prec and --no-gpu win over a profile wherever they stand.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/decoding/generation_options.h"
#include "engine/runtime/model/model_load_options.h"

namespace halvoren {

// Count: optional "+", then decimal digits only; must fit 64 bits.
[[nodiscard]] std::optional<uint64_t> parse_option_count(std::string_view text);
// Number: a decimal floating-point text (sign, point, exponent, inf, infinity, nan), as a double.
[[nodiscard]] std::optional<double> parse_option_real(std::string_view text);

// Trimmed, ASCII lower-cased: "f32", "f16", "q8" / "q8_0"; anything else is rejected.
[[nodiscard]] std::optional<KvPrecision> parse_kv_precision(std::string_view text);
inline constexpr std::string_view kExpectsKvPrecision = "f32, f16 or q8";

// The smallest --ctx a generation can run with: it keeps 32 positions for the answer.
inline constexpr uint64_t kMinGenerationContext = 33;

// The Balanced preset, then --mmproj, --profile, --draft-model and --draft-tokens (1..16).
[[nodiscard]] ModelLoadOptions parse_model_load_options(std::span<const std::string> options);

// The files the options name (--mmproj, --draft-model), checked before anything is loaded:
// the error text of the first that is missing or no file, else none.
[[nodiscard]] std::optional<std::string> missing_option_file(const ModelLoadOptions& load);

enum class GenerationCommand { Run, Chat };

struct GenerationCommandOptions {
    std::string prompt;                 // run only; empty after the scan is a usage error
    std::optional<std::string> system;  // also switches the chat template on
    bool chat_template = false;         // run: --chat or --system; chat always renders turns
    ModelLoadOptions load;
    GenerationOptions generation;  // repeat window 64, no stop strings, no JSON mode, no BOS override
    std::vector<std::string> unknown_options;  // option-like words no scan took, for a warning each
    std::optional<std::string> option_error;   // the first bad value
    std::vector<std::string> notes;            // values that were changed, and why
};

// parse_model_load_options, then the command's own scan. run: --prompt/-p, --system,
// --chat, 128 tokens by default; chat: --system, 256 tokens by default.
[[nodiscard]] GenerationCommandOptions parse_generation_command_options(GenerationCommand command,
                                                                        std::span<const std::string> options);

// The gateway's listening settings, starting from what the environment gave.
struct GatewayCommandOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 11434;
    uint64_t read_timeout_secs = 30;
    std::optional<std::string> api_key;
    bool open_browser = false;
    ModelLoadOptions load;
    std::vector<std::string> stray_arguments;  // words no scan took: a model path after the options
    std::vector<std::string> unknown_options;  // option-like words no scan took, for a warning each
    std::optional<std::string> option_error;   // the first bad value
    std::vector<std::string> notes;            // values that were changed, and why
};

// The environment's defaults: HALVOREN_API_KEY when set and not blank after trimming.
[[nodiscard]] GatewayCommandOptions gateway_defaults_from_env();

// parse_model_load_options, then --host, --port (16-bit), --api-key (trimmed; blank is
// rejected), --api-key-file (the key is the file's trimmed text), --open and the shared model-load overrides over `defaults`. ui and the start
// without arguments always open the browser.
[[nodiscard]] GatewayCommandOptions parse_gateway_command_options(std::span<const std::string> options,
                                                                  GatewayCommandOptions defaults, bool always_open);

}  // namespace halvoren
