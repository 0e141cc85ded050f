/*
 * Turns the option words of run, chat, ui and serve into option structs. The command parsers go
 * over the same words twice: scan_model_load_options starts from the defaults and applies the
 * profile and the model files, then the command's own scan sets its fields and, through
 * shared_load_option, the single load overrides. Both scans share one ClaimedOptions and one
 * OptionErrors, so the leftovers, the first error and the notes are collected only after the
 * second. Errors are returned in the structs and not printed. Two checks touch the disk:
 * missing_option_file and the reading of an API key file.
 */
#include "apps/halvoren/command_options.h"

#include "apps/halvoren/option_ranges.h"
#include "apps/halvoren/option_scan.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "engine/runtime/hub/hub_text.h"
#include "platform/directory.h"
#include "platform/file.h"

namespace halvoren {
namespace {

constexpr std::string_view kExpectsProfile = "eco, balanced or hpc";
constexpr std::string_view kExpectsPath = "a file path";
// A larger --draft-tokens is lowered to this and noted, not refused.
constexpr uint64_t kMaxDraftTokens = 16;

// A plain range test does not depend on the locale and is defined for every char value, whereas
// std::isdigit must not be given a negative char.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Changes A to Z only; every other byte, including those of UTF-8 sequences, comes back as it was.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is folded, so `lower` has to be in lower case already: "INF" matches "inf", but
// nothing with letters would match "Inf". The length test also keeps lower[i] in range.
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
    // `i` moves forward only, and the text is accepted only if it ends up at the end. "5." and
    // ".5" pass. "." fails for want of a mantissa digit, "1e" for want of an exponent digit, and
    // "1.5x" because `i` stops at 3 of 4. A sign in front fails too, since parse_option_real has
    // already taken one off.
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
    // The value returned from here on is the number of words used: 1 for a flag, 2 for a name with
    // its value, 0 for a name this function does not know.
    if (name == "--ctx") {
        // Refused before the model loads: a generation on a shorter context would only fail.
        return count_option(name, next, [&](uint64_t v) { load.context_len = v; }, errors);
    }
    if (name == "--ring-slots") {
        return count_option(name, next, [&](uint64_t v) { load.ring_slots = v; }, errors);
    }
    if (name == "--threads") {
        return count_option(name, next, [&](uint64_t v) { load.compute_threads = v; }, errors);
    }
    if (name == "--kv-prec") {
        return checked_option(name, kExpectsKvPrecision, next, parse_kv_precision,
                              [&](KvPrecision p) { load.kv_precision = p; }, errors);
    }
    if (name == "--no-gpu") {
        load.use_gpu = false;
        return 1;
    }
    // The preset was applied in the first scan. Claiming both words here passes over the value and
    // leaves `load` alone; applying the preset again at this point could undo overrides already
    // set.
    if (name == "--profile") return 2;  // read by parse_model_load_options
    return 0;
}

// Tested before the buffer is allocated, so naming a large file by mistake does not read it into
// memory.
constexpr uint64_t kMaxApiKeyFileBytes = 4096;

// The key of --api-key-file: the file's text without surrounding white space.
std::expected<std::string, std::string> read_api_key_file(const std::string& path) {
    // Each message begins with the option's name because it becomes the option error as it stands,
    // and cli_main puts only "error: " in front of it.
    if (!platform::path_exists(path)) return std::unexpected(fmt::format("--api-key-file: no such file: {}", path));
    if (!platform::is_regular_file(path)) return std::unexpected(fmt::format("--api-key-file: not a file: {}", path));
    auto file = platform::File::open(path, platform::OpenMode::Read);
    if (!file) return std::unexpected(fmt::format("--api-key-file: {}", file.error().message()));
    auto size = file->size();
    if (!size) return std::unexpected(fmt::format("--api-key-file: {}", size.error().message()));
    if (*size > kMaxApiKeyFileBytes) {
        return std::unexpected(
            fmt::format("--api-key-file: {} holds {} bytes; a key file holds at most {}", path, *size, kMaxApiKeyFileBytes));
    }
    // The buffer has exactly the file's size and is filled by one read from offset 0.
    std::string text(*size, '\0');
    if (auto read = file->read_exact_at(0, std::as_writable_bytes(std::span(text))); !read) {
        return std::unexpected(fmt::format("--api-key-file: {}", read.error().message()));
    }
    // Drops the line feed that editors leave at the end: a file holding "abc" and a line feed has
    // 4 bytes and gives a key of 3. `key` is a view into `text`, hence the copy in the return
    // below.
    const std::string_view key = hub::trim_white_space(text);
    // A file with nothing but white space is an error, so an empty key never comes from here.
    if (key.empty()) return std::unexpected(fmt::format("--api-key-file: {} holds no key", path));
    return std::string(key);
}

// Declared ahead of its definition because parse_model_load_options calls it first. The later
// unnamed namespace block is the same namespace, so this is the same function.
ModelLoadOptions scan_model_load_options(std::span<const std::string> options, ClaimedOptions* claimed,
                                         OptionErrors& errors);

}  // namespace

// Reads a whole decimal number: one optional "+", then digits to the end. "+8" gives 8, while "+",
// "-1", "8k" and an empty text give nullopt, as does a number that does not fit in 64 bits.
std::optional<uint64_t> parse_option_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap without notice. With value
        // 1844674407370955161 a next digit of 5 still fits and gives exactly 18446744073709551615;
        // for 6 the bound falls to 1844674407370955160 and the text is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The decimal reading of a double: an optional sign, then digits with a point and an
// exponent, or inf, infinity, nan in any letter case. strtod rounds correctly to the nearest
// value; out-of-range texts become inf or 0, as the decimal reading does.
std::optional<double> parse_option_real(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    // Only one sign is taken off, so "+-5" leaves "-5", which is_decimal_float refuses.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    // Infinity and NaN count as readable numbers here; this function checks no range.
    if (equals_ascii_folded(body, "inf") || equals_ascii_folded(body, "infinity")) {
        return sign * std::numeric_limits<double>::infinity();
    }
    if (equals_ascii_folded(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // strtod stops at the first character it cannot use and returns what it has, so "0.7abc" would
    // read as 0.7 without this test of the whole text.
    if (!is_decimal_float(body)) return std::nullopt;
    // strtod needs a terminated string, which a string_view does not promise.
    const std::string owned(body);
    return sign * std::strtod(owned.c_str(), nullptr);
}

// Ignores letter case and surrounding white space, and takes "q8_0" as another spelling of q8. Any
// other text gives nullopt.
std::optional<KvPrecision> parse_kv_precision(std::string_view text) {
    const std::string_view trimmed = hub::trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    if (equals_ascii_folded(trimmed, "f32")) return KvPrecision::F32;
    if (equals_ascii_folded(trimmed, "f16")) return KvPrecision::F16;
    if (equals_ascii_folded(trimmed, "q8") || equals_ascii_folded(trimmed, "q8_0")) return KvPrecision::Q8;
    return std::nullopt;
}

// Runs the first scan alone, without a claim record, and drops its errors. Options set by
// shared_load_option are not part of this result.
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
            return text_option(name, kExpectsPath, next, [&](std::string_view v) { load.mmproj_path = std::string(v); },
                               errors);
        }
        // The preset is applied in this scan, ahead of the single overrides, so the order on the
        // command line does not matter: "--ctx 8192 --profile eco" keeps the 8192.
        if (name == "--profile") {
            return checked_option(name, kExpectsProfile, next, parse_runtime_profile,
                                  [&](RuntimeProfile p) { apply_profile_preset(load, p); }, errors);
        }
        if (name == "--draft-model") {
            return text_option(name, kExpectsPath, next, [&](std::string_view v) { load.draft_path = std::string(v); },
                               errors);
        }
        if (name == "--draft-tokens") {
            return count_option(name, next, [&](uint64_t v) {
                // For example, 20 is stored as 16 and a note says so, and the command still runs.
                load.draft_tokens = std::min(v, kMaxDraftTokens);
                if (v > kMaxDraftTokens) {
                    errors.changed(fmt::format("--draft-tokens {} is more than the {} a round can draft; using {}", v,
                                               kMaxDraftTokens, kMaxDraftTokens));
                }
            }, errors);
        }
        // Names such as --ctx stay unclaimed here and are left for the command's own scan.
        return 0;
    }, claimed);
    return load;
}

}  // namespace

GenerationCommandOptions parse_generation_command_options(GenerationCommand command,
                                                          std::span<const std::string> options) {
    const bool run = command == GenerationCommand::Run;
    GenerationCommandOptions o;
    // One record for both scans, sized to the words. With one for each, an option claimed in one
    // scan would look unknown to the other.
    ClaimedOptions claimed(options.size());
    OptionErrors errors;
    o.load = scan_model_load_options(options, &claimed, errors);
    GenerationOptions& g = o.generation;
    // These defaults are set before the scan below, so that an option overwrites them. They are
    // also quoted in the tables of command_help.cpp and have to change together with those.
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

    // Parses as double and stores as float. Despite its name it also serves --temp and
    // --repeat-penalty, whose values may be above 1.
    const auto fraction = [&](std::string_view name, const std::string* next, float& field) {
        return real_option(name, next, [&field](double v) { field = static_cast<float>(v); }, errors);
    };
    scan_options(options, [&](std::string_view name, const std::string* next) -> size_t {
        // For chat this test fails, the word goes unclaimed and ends up among the unknown options.
        if (run && (name == "--prompt" || name == "-p")) {
            return text_option(name, "a prompt", next, [&](std::string_view v) { o.prompt = std::string(v); }, errors,
                               TextValue::Free);
        }
        if (name == "--system") {
            // For run, a system message also turns the chat template on, so --chat is not needed
            // beside it.
            return text_option(name, "a system prompt", next, [&](std::string_view v) {
                o.system = std::string(v);
                o.chat_template = true;
            }, errors, TextValue::Free);
        }
        if (run && name == "--chat") {
            o.chat_template = true;
            return 1;
        }
        if (name == "--max-tokens" || name == "-n") {
            return count_option(name, next, [&](uint64_t v) { g.max_tokens = v; }, errors);
        }
        if (name == "--temp") {
            return fraction(name, next, g.temperature);
        }
        if (name == "--top-k") {
            return count_option(name, next, [&](uint64_t v) { g.top_k = v; }, errors);
        }
        if (name == "--top-p") return fraction(name, next, g.top_p);
        if (name == "--min-p") return fraction(name, next, g.min_p);
        if (name == "--repeat-penalty") return fraction(name, next, g.repeat_penalty);
        if (name == "--seed") {
            return count_option(name, next, [&](uint64_t v) { g.seed = v; }, errors);
        }
        // Tried last, after the command's own names. It writes into the `load` that already
        // carries the profile's values.
        return shared_load_option(name, next, o.load, errors);
    }, &claimed);
    if (!run) o.chat_template = true;
    // Has to wait for both scans, or options that only the second one claims would be reported as
    // unknown.
    o.unknown_options = unclaimed_options(options, claimed);
    o.option_error = errors.first();
    o.notes = errors.notes();
    return o;
}

std::optional<std::string> missing_option_file(const ModelLoadOptions& load) {
    // Pairs each option with a pointer to its path, which avoids copying the strings; **path goes
    // through the pointer and then the optional. With both files missing, the projector is the one
    // reported.
    const std::pair<std::string_view, const std::optional<std::string>*> files[] = {
        {"--mmproj", &load.mmproj_path}, {"--draft-model", &load.draft_path}};
    for (const auto& [name, path] : files) {
        // An option that was not given is no error. The two tests below tell a path that does not
        // exist from one that does but is, for example, a directory.
        if (!*path) continue;
        if (!platform::path_exists(**path)) return fmt::format("{}: no such file: {}", name, **path);
        if (!platform::is_regular_file(**path)) return fmt::format("{}: not a file: {}", name, **path);
    }
    return std::nullopt;
}

// A variable that is unset or holds only white space leaves the key as GatewayCommandOptions has
// it, so a blank value never becomes a key.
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
    // The defaults are the starting point and options overwrite them, so a key from the command
    // line replaces the one from the environment.
    GatewayCommandOptions o = std::move(defaults);
    ClaimedOptions claimed(options.size());
    OptionErrors errors;
    // Replaces the whole `load` member, so load values in `defaults` are not kept.
    o.load = scan_model_load_options(options, &claimed, errors);
    scan_options(options, [&](std::string_view name, const std::string* next) -> size_t {
        if (name == "--host") {
            return text_option(name, "a host name or address", next, [&](std::string_view v) { o.host = std::string(v); },
                               errors);
        }
        if (name == "--port") {
            return count_option(name, next, [&](uint64_t v) { o.port = static_cast<uint16_t>(v); }, errors);
        }
        if (name == "--api-key") {
            return text_option(name, "a key", next, [&](std::string_view v) {
                o.api_key = std::string(hub::trim_white_space(v));
            }, errors);
        }
        if (name == "--api-key-file") {
            return text_option(name, kExpectsPath, next, [&](std::string_view path) {
                // The file is read while the options are parsed. On failure the key keeps its
                // earlier value and the error is recorded, so a caller has to test option_error
                // before using api_key. --api-key writes the same field, so the one scanned later
                // wins.
                auto key = read_api_key_file(std::string(path));
                if (key) o.api_key = std::move(*key);
                else errors.refuse(key.error());
            }, errors);
        }
        if (name == "--open") {
            o.open_browser = true;
            return 1;
        }
        return shared_load_option(name, next, o.load, errors);
    }, &claimed);
    o.stray_arguments = unclaimed_words(options, claimed);
    // Set after the scan, so ui opens the browser whether or not --open was given.
    if (always_open) o.open_browser = true;
    o.unknown_options = unclaimed_options(options, claimed);
    o.option_error = errors.first();
    o.notes = errors.notes();
    return o;
}

}  // namespace halvoren
