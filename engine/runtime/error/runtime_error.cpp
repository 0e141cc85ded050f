/*
 * Builds the display text of a RuntimeError. The payload supplies the wording and the kind a fixed
 * prefix; message() joins them unless the wording already opens with some kind's prefix.
 */
#include "engine/runtime/error/runtime_error.h"

namespace halvoren {

std::string_view runtime_error_prefix(RuntimeError::Kind kind) {
    switch (kind) {
        case RuntimeError::Kind::Io: return "I/O error: ";
        case RuntimeError::Kind::Core: return "core error: ";
        case RuntimeError::Kind::Stream: return "stream error: ";
        case RuntimeError::Kind::Compute: return "compute error: ";
        case RuntimeError::Kind::InvalidConfig: return "invalid runtime configuration: ";
        case RuntimeError::Kind::MissingGlobalTensor: return "missing required global tensor: ";
        case RuntimeError::Kind::Tokenizer: return "tokenizer error: ";
        case RuntimeError::Kind::Json: return "JSON parse error: ";
        case RuntimeError::Kind::Http: return "HTTP server error: ";
    }
    // Reached only for a value outside the enumerators. An empty prefix for a listed kind would
    // match every text in names_its_own_kind and so suppress all prefixes.
    return "";
}

std::string RuntimeError::text() const {
    if (const auto* os = std::get_if<platform::OsError>(&payload_)) return os->message();
    if (const auto* gguf = std::get_if<GgufError>(&payload_)) return gguf->message();
    // With the two typed alternatives ruled out, the variant must hold the string, so this get
    // finds it.
    return std::get<std::string>(payload_);
}

namespace {

// Must list each kind: one left out would have its prefix doubled when its text is wrapped.
constexpr RuntimeError::Kind kEveryRuntimeErrorKind[] = {
    RuntimeError::Kind::Io,       RuntimeError::Kind::Core,          RuntimeError::Kind::Stream,
    RuntimeError::Kind::Compute,  RuntimeError::Kind::InvalidConfig, RuntimeError::Kind::MissingGlobalTensor,
    RuntimeError::Kind::Tokenizer, RuntimeError::Kind::Json,         RuntimeError::Kind::Http};

bool names_its_own_kind(std::string_view text) {
    for (const RuntimeError::Kind kind : kEveryRuntimeErrorKind) {
        if (text.starts_with(runtime_error_prefix(kind))) return true;
    }
    return false;
}

}  // namespace

std::string RuntimeError::message() const {
    // A wrapped error that already says its kind ("I/O error: ..." of the GGUF reader, "core
    // error: ..." of the streamer) is shown once, not under a second prefix.
    std::string own = text();
    // Any kind's prefix counts, so a Core error reading "I/O error: x" stays "I/O error: x".
    if (names_its_own_kind(own)) return own;
    std::string out(runtime_error_prefix(kind_));
    out += own;
    return out;
}

}  // namespace halvoren
