// emit_token: the per-token tail of generation. One sampled token becomes text, the stop
// rules are applied and whatever is safe to show goes to the sink.
//
// Stop strings follow cut_at_stop_string (the earliest match ending in the new text wins,
// the text is cut before it). So that the pieces a sink saw join to exactly the result
// text, the sink is never handed a tail of the text that could still become the start of a
// stop string: that tail waits in the text until a later token shows it cannot start one,
// a stop string matches (the text is cut before the match, the rest before it is sent), or
// generation ends (finish_emission sends it).
//
// All state belongs to the calling generation (EmitProgress, the carry); the functions keep
// none of their own and run on the generation's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/decoding/generation_options.h"
#include "engine/runtime/decoding/generation_result.h"
#include "engine/runtime/decoding/stop_strings.h"
#include "engine/runtime/decoding/token_sink.h"
#include "engine/runtime/tokenizer/tokenizer.h"
#include "engine/runtime/tokenizer/utf8_carry.h"

namespace halvoren {

// The running state of one generation that emission updates in place.
struct EmitProgress {
    std::string text;               // the result text so far (stop strings already cut)
    std::vector<uint32_t> history;  // kept prompt tokens, then every emitted token
    uint64_t generated = 0;         // tokens that passed the stop-token check
    size_t delivered = 0;           // bytes of `text` already handed to the sink
    std::optional<size_t> matched_stop;  // index of the stop string that ended the text
};

// Length of the longest tail of text[from..] that is a proper prefix of a non-empty stop
// string (0 when none).
[[nodiscard]] size_t stop_prefix_tail(std::string_view text, size_t from, std::span<const std::string> stops);

// Steps after the token's text is known: stop strings, bookkeeping, sink, finish checks.
// `piece` is the complete UTF-8 text the token added (possibly empty). Returns the finish
// reason, or nothing to go on.
template <TokenSink Sink>
[[nodiscard]] std::optional<FinishReason> emit_piece(const GenerationOptions& options, uint32_t token,
                                                     std::string_view piece, EmitProgress& progress, Sink& sink) {
    bool matched = false;
    if (!options.stop.empty() && !piece.empty()) {
        const StopStringCut cut = append_with_stop_strings(progress.text, piece, options.stop);
        matched = cut.matched;
        if (matched) progress.matched_stop = cut.stop;
    } else {
        progress.text.append(piece);
    }
    progress.history.push_back(token);
    ++progress.generated;

    if constexpr (!is_collecting_sink_v<Sink>) {
        // After a match the text ends before it, and nothing that is still held back can
        // lie past that point (a held tail is a prefix of the match or earlier text).
        size_t end = progress.text.size();
        if (progress.delivered > end) progress.delivered = end;
        if (!matched) end -= stop_prefix_tail(progress.text, progress.delivered, options.stop);
        if (end > progress.delivered) {
            const std::string_view out = std::string_view(progress.text).substr(progress.delivered, end - progress.delivered);
            progress.delivered = end;
            if (!sink(out)) return FinishReason::SinkRefused;
        }
    } else {
        progress.delivered = progress.text.size();
    }
    if (matched) return FinishReason::StopString;
    if (progress.generated >= options.max_tokens) return FinishReason::MaxTokens;
    return std::nullopt;
}

// One generated token: a stop token ends generation untouched (not decoded, not counted,
// not in the history); any other token is decoded with special tokens hidden, completed
// through the carry and passed to emit_piece.
template <TokenSink Sink>
[[nodiscard]] std::optional<FinishReason> emit_token(const GenerationOptions& options, uint32_t token,
                                                     const Tokenizer& tokenizer, Utf8Carry& carry,
                                                     EmitProgress& progress, Sink& sink) {
    if (tokenizer.is_stop_token(token)) return FinishReason::StopToken;
    const std::string piece = carry.push(tokenizer.decode_token(token, true));
    return emit_piece(options, token, piece, progress, sink);
}

// The end of a generation that did not fail. After a stop string the carry's bytes come
// after the match and are dropped; otherwise they are rendered lossily and appended. Every
// byte of the text not yet delivered then goes to the sink, whose answer no longer matters.
template <TokenSink Sink>
void finish_emission(FinishReason finish, Utf8Carry& carry, EmitProgress& progress, Sink& sink) {
    if (finish == FinishReason::StopString) {
        (void)carry.flush();
    } else {
        progress.text += carry.flush();
    }
    if constexpr (!is_collecting_sink_v<Sink>) {
        if (progress.delivered < progress.text.size()) {
            (void)sink(std::string_view(progress.text).substr(progress.delivered));
        }
    }
    progress.delivered = progress.text.size();
}

}  // namespace halvoren
