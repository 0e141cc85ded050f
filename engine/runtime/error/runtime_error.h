// RuntimeError: the error of the engine runtime (session, vision, gateway, JSON, hub).
// Nine kinds, each displayed as a fixed English prefix and its payload's own text; a payload
// whose text already begins with a kind's prefix is displayed alone (one prefix, not two).
// Lower layers' errors are wrapped unchanged: GgufError (typed) as Core; StreamError and
// ComputeError as Stream and Compute (carried as their display text until those types
// gain typed conversions).
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "engine/core/gguf_error.h"
#include "platform/os_error.h"

namespace halvoren {

class RuntimeError {
public:
    // The order is the kind's number (0 to 8).
    enum class Kind { Io, Core, Stream, Compute, InvalidConfig, MissingGlobalTensor, Tokenizer, Json, Http };

    // Conversions that let runtime code pass lower errors up unchanged.
    RuntimeError(const platform::OsError& e) : kind_(Kind::Io), payload_(e) {}  // NOLINT: implicit on purpose
    RuntimeError(const GgufError& e) : kind_(Kind::Core), payload_(e) {}        // NOLINT: implicit on purpose

    [[nodiscard]] static RuntimeError io(platform::OsError e) { return RuntimeError(e); }
    [[nodiscard]] static RuntimeError core(GgufError e) { return RuntimeError(e); }
    // The wrapped streaming / compute error's display text.
    [[nodiscard]] static RuntimeError stream(std::string display) { return {Kind::Stream, std::move(display)}; }
    [[nodiscard]] static RuntimeError compute(std::string display) { return {Kind::Compute, std::move(display)}; }
    [[nodiscard]] static RuntimeError invalid_config(std::string_view fixed) { return {Kind::InvalidConfig, std::string(fixed)}; }
    [[nodiscard]] static RuntimeError missing_global_tensor(std::string_view name) {
        return {Kind::MissingGlobalTensor, std::string(name)};
    }
    [[nodiscard]] static RuntimeError tokenizer(std::string text) { return {Kind::Tokenizer, std::move(text)}; }
    [[nodiscard]] static RuntimeError json(std::string text) { return {Kind::Json, std::move(text)}; }
    [[nodiscard]] static RuntimeError http(std::string text) { return {Kind::Http, std::move(text)}; }

    [[nodiscard]] Kind kind() const { return kind_; }
    // The payload's own text, without the prefix (what 400 replies carry for Http).
    [[nodiscard]] std::string text() const;
    [[nodiscard]] const GgufError* core_error() const { return std::get_if<GgufError>(&payload_); }
    [[nodiscard]] const platform::OsError* os_error() const { return std::get_if<platform::OsError>(&payload_); }

    // The display text, e.g. "JSON parse error: unexpected end of JSON".
    [[nodiscard]] std::string message() const;
    [[nodiscard]] std::string to_string() const { return message(); }

private:
    RuntimeError(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

    Kind kind_;
    std::variant<platform::OsError, GgufError, std::string> payload_;
};

// The display prefix of a kind, e.g. "core error: ".
[[nodiscard]] std::string_view runtime_error_prefix(RuntimeError::Kind kind);

}  // namespace halvoren

// fmt::format("{}", error) writes message().
template <>
struct fmt::formatter<halvoren::RuntimeError> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const halvoren::RuntimeError& e, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
