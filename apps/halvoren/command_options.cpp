#include "apps/halvoren/command_options.h"

#include "apps/halvoren/option_scan.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "engine/runtime/hub/hub_text.h"
#include "platform/directory.h"
#include "platform/file.h"

namespace halvoren {
namespace {

constexpr std::string_view kExpectsProfile = "eco, balanced or hpc";
const std::string kExpectsContext = fmt::format("an integer of at least {}", kMinGenerationContext);
constexpr uint64_t kMaxDraftTokens = 16;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_folded(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (ascii_lower(text[i]) != lower[i]) return false;
    }
    return true;
}

// Digits [ "." digits ] or "." digits, then an optional exponent; at least one digit in the
// mantissa. Hexadecimal floats and white space, which strtof would take, are refused here.
bool is_decimal_float(std::string_view s) {
    size_t i = 0;
    size_t mantissa_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
    }
    if (mantissa_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exponent_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    return i == s.size();
}

// The model-load overrides that run, chat, ui and serve share. 0 when `name` is none of them.
size_t shared_load_option(std::string_view name, const std::string* next, ModelLoadOptions& load,
                          OptionErrors& errors) {
    if (name == "--ctx") {
        // Refused before the model loads: a generation on a shorter context would only fail.
        const auto parse_context = [](std::string_view text) -> std::optional<uint64_t> {
            const auto v = parse_option_count(text);
            if (!v || *v < kMinGenerationContext) return std::nullopt;
            return v;
        };
        return checked_option(name, kExpectsContext, next, parse_context,
                              [&](uint64_t v) { load.context_len = v; }, errors);
    }
    if (name == "--ring-slots") {
        return checked_option(name, kExpectsPositive, next, parse_positive_count,
                              [&](uint64_t v) { load.ring_slots = v; }, errors);
    }
    if (name == "--threads") {
        return checked_option(name, kExpectsCount, next, parse_option_count,
                              [&](uint64_t v) { load.compute_threads = v; }, errors);
    }
    if (name == "--kv-prec") {
        return checked_option(name, kExpectsKvPrecision, next, parse_kv_precision,
                              [&](KvPrecision p) { load.kv_precision = p; }, errors);
    }
    if (name == "--no-gpu") {
        load.use_gpu = false;
        return 1;
    }
    if (name == "--profile") return 2;  // read by parse_model_load_options
    return 0;
}

std::optional<std::string_view> any_text(std::string_view text) { return text; }

ModelLoadOptions scan_model_load_options(std::span<const std::string> options, ClaimedOptions* claimed,
                                         OptionErrors& errors);

}  // namespace

std::optional<uint64_t> parse_option_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<uint64_t> parse_positive_count(std::string_view text) {
    const auto v = parse_option_count(text);
    if (!v || *v == 0) return std::nullopt;
    return v;
}

std::optional<float> parse_option_fraction(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    const float sign = negative ? -1.0f : 1.0f;
    if (equals_ascii_folded(body, "inf") || equals_ascii_folded(body, "infinity")) {
        return sign * std::numeric_limits<float>::infinity();
    }
    if (equals_ascii_folded(body, "nan")) return std::numeric_limits<float>::quiet_NaN();
    if (!is_decimal_float(body)) return std::nullopt;
    // strtof rounds correctly to the nearest float; out-of-range texts become inf or 0,
    // as the decimal reading of a float does.
    const std::string owned(body);
    const float value = std::strtof(owned.c_str(), nullptr);
    return sign * value;
}

std::optional<KvPrecision> parse_kv_precision(std::string_view text) {
    const std::string_view trimmed = hub::trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    if (equals_ascii_folded(trimmed, "f32")) return KvPrecision::F32;
    if (equals_ascii_folded(trimmed, "f16")) return KvPrecision::F16;
    if (equals_ascii_folded(trimmed, "q8") || equals_ascii_folded(trimmed, "q8_0")) return KvPrecision::Q8;
    return std::nullopt;
}

ModelLoadOptions parse_model_load_options(std::span<const std::string> options) {
    OptionErrors errors;  // the commands' own scans report them
    return scan_model_load_options(options, nullptr, errors);
}

namespace {

ModelLoadOptions scan_model_load_options(std::span<const std::string> options, ClaimedOptions* claimed,
                                         OptionErrors& errors) {
    ModelLoadOptions load = default_model_load_options();
    scan_options(options, [&](std::string_view name, const std::string* next) -> size_t {
        if (name == "--mmproj") {
            return value_option(next, any_text, [&](std::string_view v) { load.mmproj_path = std::string(v); });
        }
        if (name == "--profile") {
            return checked_option(name, kExpectsProfile, next, parse_runtime_profile,
                                  [&](RuntimeProfile p) { apply_profile_preset(load, p); }, errors);
        }
        if (name == "--draft-model") {
            return value_option(next, any_text, [&](std::string_view v) { load.draft_path = std::string(v); });
        }
        if (name == "--draft-tokens") {
            return checked_option(name, kExpectsPositive, next, parse_positive_count, [&](uint64_t v) {
                load.draft_tokens = std::min(v, kMaxDraftTokens);
                if (v > kMaxDraftTokens) {
                    errors.changed(fmt::format("--draft-tokens {} is more than the {} a round can draft; using {}", v,
                                               kMaxDraftTokens, kMaxDraftTokens));
                }
            }, errors);
        }
        return 0;
    }, claimed);
    return load;
}

}  // namespace

GenerationCommandOptions parse_generation_command_options(GenerationCommand command,
                                                          std::span<const std::string> options) {
    const bool run = command == GenerationCommand::Run;
    GenerationCommandOptions o;
    ClaimedOptions claimed(options.size());
    OptionErrors errors;
    o.load = scan_model_load_options(options, &claimed, errors);
    GenerationOptions& g = o.generation;
    g.max_tokens = run ? 128 : 256;
    g.top_k = 40;
    g.repeat_window = 64;
    g.seed = 42;
    g.temperature = 0.7f;
    g.top_p = 0.9f;
    g.min_p = 0.05f;
    g.repeat_penalty = 1.1f;
    g.stop.clear();
    g.json_mode = false;
    g.add_bos = 2;

    const auto set_fraction = [](float& field) { return [&field](float v) { field = v; }; };
    const auto fraction = [&](std::string_view name, const std::string* next, float& field) {
        return checked_option(name, kExpectsNumber, next, parse_option_fraction, set_fraction(field), errors);
    };
    scan_options(options, [&](std::string_view name, const std::string* next) -> size_t {
        if (run && (name == "--prompt" || name == "-p")) {
            return value_option(next, any_text, [&](std::string_view v) { o.prompt = std::string(v); });
        }
        if (name == "--system") {
            return value_option(next, any_text, [&](std::string_view v) {
                o.system = std::string(v);
                o.chat_template = true;
            });
        }
        if (run && name == "--chat") {
            o.chat_template = true;
            return 1;
        }
        if (name == "--max-tokens" || name == "-n") {
            return checked_option(name, kExpectsPositive, next, parse_positive_count,
                                  [&](uint64_t v) { g.max_tokens = v; }, errors);
        }
        if (name == "--temp") {
            return checked_option(name, kExpectsNumber, next, parse_option_fraction, [&](float v) {
                g.temperature = (std::isnan(v) || v < 0.0f) ? 0.0f : v;
            }, errors);
        }
        if (name == "--top-k") {
            return checked_option(name, kExpectsCount, next, parse_option_count, [&](uint64_t v) { g.top_k = v; },
                                  errors);
        }
        if (name == "--top-p") return fraction(name, next, g.top_p);
        if (name == "--min-p") return fraction(name, next, g.min_p);
        if (name == "--repeat-penalty") return fraction(name, next, g.repeat_penalty);
        if (name == "--seed") {
            return checked_option(name, kExpectsCount, next, parse_option_count, [&](uint64_t v) { g.seed = v; },
                                  errors);
        }
        return shared_load_option(name, next, o.load, errors);
    }, &claimed);
    if (!run) o.chat_template = true;
    o.unknown_options = unclaimed_options(options, claimed);
    o.option_error = errors.first();
    o.notes = errors.notes();
    return o;
}

std::optional<std::string> missing_option_file(const ModelLoadOptions& load) {
    const std::pair<std::string_view, const std::optional<std::string>*> files[] = {
        {"--mmproj", &load.mmproj_path}, {"--draft-model", &load.draft_path}};
    for (const auto& [name, path] : files) {
        if (!*path) continue;
        if (!platform::path_exists(**path)) return fmt::format("{}: no such file: {}", name, **path);
        if (!platform::is_regular_file(**path)) return fmt::format("{}: not a file: {}", name, **path);
    }
    return std::nullopt;
}

GatewayCommandOptions gateway_defaults_from_env() {
    GatewayCommandOptions defaults;
    if (const auto key = platform::environment_variable("HALVOREN_API_KEY")) {
        const std::string_view trimmed = hub::trim_white_space(*key);
        if (!trimmed.empty()) defaults.api_key = std::string(trimmed);
    }
    return defaults;
}

GatewayCommandOptions parse_gateway_command_options(std::span<const std::string> options,
                                                    GatewayCommandOptions defaults, bool always_open) {
    GatewayCommandOptions o = std::move(defaults);
    ClaimedOptions claimed(options.size());
    OptionErrors errors;
    o.load = scan_model_load_options(options, &claimed, errors);
    const auto parse_port = [](std::string_view text) -> std::optional<uint16_t> {
        const auto v = parse_option_count(text);
        if (!v || *v > std::numeric_limits<uint16_t>::max()) return std::nullopt;
        return static_cast<uint16_t>(*v);
    };
    const auto parse_key = [](std::string_view text) -> std::optional<std::string_view> {
        const std::string_view trimmed = hub::trim_white_space(text);
        if (trimmed.empty()) return std::nullopt;
        return trimmed;
    };
    scan_options(options, [&](std::string_view name, const std::string* next) -> size_t {
        if (name == "--host") return value_option(next, any_text, [&](std::string_view v) { o.host = std::string(v); });
        if (name == "--port") {
            return checked_option(name, "a port number (0 to 65535)", next, parse_port, [&](uint16_t v) { o.port = v; },
                                  errors);
        }
        if (name == "--api-key") {
            return value_option(next, parse_key, [&](std::string_view v) { o.api_key = std::string(v); });
        }
        if (name == "--open") {
            o.open_browser = true;
            return 1;
        }
        return shared_load_option(name, next, o.load, errors);
    }, &claimed);
    if (always_open) o.open_browser = true;
    o.unknown_options = unclaimed_options(options, claimed);
    o.option_error = errors.first();
    o.notes = errors.notes();
    return o;
}

}  // namespace halvoren
