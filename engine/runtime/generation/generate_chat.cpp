/*
 * Turns chat messages into prompt tokens and brings the runtime's cache up to them. Text is
 * rendered, then encoded; fit_prompt trims the tokens and cuts the cache to the shared prefix, and
 * prefill_prompt forwards what follows that prefix. fit_prompt must come first, because the
 * prefill starts at the position it reports as reused. prefill_with_prefix_reuse does the cut and
 * the forwarding in one call, without trimming to a budget.
 */
#include "engine/runtime/generation/generate_chat.h"

#include "engine/runtime/chat/chat_template.h"
#include "engine/runtime/decoding/prompt_budget.h"

namespace halvoren {

std::expected<std::string, RuntimeError> render_chat_text(const ModelRuntime& runtime,
                                                          std::span<const ChatMessage> messages) {
    std::vector<PromptTurn> turns;
    turns.reserve(messages.size());
    for (const ChatMessage& message : messages) {
        if (!message.images.empty()) {
            return std::unexpected(RuntimeError::invalid_config("image prompts are not supported by this runtime"));
        }
        turns.push_back(PromptTurn{message.role, message.content});
    }
    return render_chat_prompt(runtime.tokenizer(), runtime.layout().meta.architecture, turns);
}

std::vector<uint32_t> encode_prompt(const ModelRuntime& runtime, std::string_view text,
                                    const GenerationOptions& options) {
    const Tokenizer& tokenizer = runtime.tokenizer();
    std::vector<uint32_t> tokens = tokenizer.encode(text, options.add_bos);
    // The prefill loop forwards nothing for an empty prompt, so one token is put in to have a
    // position that yields logits.
    if (tokens.empty()) tokens.push_back(tokenizer.bos_id().value_or(0));
    return tokens;
}

std::expected<PreparedPrompt, RuntimeError> fit_prompt(ModelRuntime& runtime, std::vector<uint32_t> tokens,
                                                       const GenerationOptions& options) {
    // Checked before anything in the cache is touched.
    auto keep = prompt_keep_budget(runtime.context_len(), options.max_tokens);
    if (!keep) return std::unexpected(std::move(keep.error()));
    // Tokens go from the front, so the newest turn survives: with 1000 tokens and a budget of 900,
    // the first 100 are dropped.
    if (tokens.size() > *keep) tokens.erase(tokens.begin(), tokens.end() - static_cast<std::ptrdiff_t>(*keep));

    PreparedPrompt prepared;
    // Compared after the trim, since the prefix has to match the tokens that will really be
    // forwarded.
    prepared.reused = reusable_prefix(runtime.cached_tokens(), tokens);
    runtime.truncate_cache(prepared.reused);
    prepared.tokens = std::move(tokens);
    return prepared;
}

std::expected<void, RuntimeError> prefill_prompt(ModelRuntime& runtime, std::span<const uint32_t> prompt,
                                                 uint64_t from) {
    // With 300 tokens and from = 40, the runs start at 40, 168 and 296 with 128, 128 and 4 tokens;
    // only the last reaches 300 and asks for logits.
    for (uint64_t offset = from; offset < prompt.size(); offset += kPrefillChunkTokens) {
        const uint64_t count = std::min<uint64_t>(kPrefillChunkTokens, prompt.size() - offset);
        const bool last = offset + count == prompt.size();
        if (auto f = runtime.forward_tokens(prompt.subspan(offset, count), offset, last); !f) return f;
    }
    return {};
}

std::expected<void, RuntimeError> prefill_with_prefix_reuse(ModelRuntime& runtime,
                                                           std::span<const uint32_t> tokens) {
    constexpr uint64_t kChunk = 64;
    if (tokens.empty()) return {};
    const uint64_t reuse = reusable_prefix(runtime.cached_tokens(), tokens);
    runtime.truncate_cache(reuse);
    for (uint64_t offset = reuse; offset < tokens.size(); offset += kChunk) {
        const uint64_t count = std::min<uint64_t>(kChunk, tokens.size() - offset);
        const bool last = offset + count == tokens.size();
        if (auto f = runtime.forward_tokens(tokens.subspan(offset, count), offset, last); !f) return f;
    }
    return {};
}

}  // namespace halvoren
