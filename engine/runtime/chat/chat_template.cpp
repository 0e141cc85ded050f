/*
 * Turns a conversation into the prompt text a model is fed, in one of four fixed formats. The
 * format is worked out anew from the tokenizer and the architecture name on every rendering, so a
 * first prompt and its follow-up turns agree only when both get the same two inputs. Images become
 * markers inside the turn text first and then take the ordinary text path. The follow-up renderers
 * write only the new part, beginning with the end of the previous answer.
 */
#include "engine/runtime/chat/chat_template.h"

#include "platform/ascii_text.h"
#include "platform/unicode.h"

namespace halvoren {

const std::string_view kBuiltinSystemBlock =
    "<|im_start|>system\n"
    "You are a helpful AI assistant fluent in Bahasa Melayu (BM) and English. When the user speaks Bahasa "
    "Melayu or asks \"boleh cakap BM?\", reply in standard Malaysian Bahasa Melayu (for example: \"Ya, saya "
    "boleh berbahasa Melayu. Bagaimana saya boleh membantu anda hari ini?\"). Always use Malaysian Malay "
    "words (\"boleh\", \"faham\", \"anda\") instead of Indonesian (\"bisa\", \"mengerti\")."
    "<|im_end|>\n";

namespace {

constexpr std::string_view kEmptyThink = "<think>\n\n</think>\n\n";

// The template is searched for the marker as a substring, while the vocabulary must hold it as one
// token. Either is enough.
bool has_marker(const Tokenizer& tokenizer, std::string_view marker) {
    const auto& tmpl = tokenizer.chat_template();
    if (tmpl && tmpl->find(marker) != std::string::npos) return true;
    return tokenizer.token_id(marker).has_value();
}


// Compares the whole name: "Qwen3" passes, "qwen3moe" does not, so its "/no_think" text stays as
// written.
bool qwen3_rule(std::string_view architecture) { return platform::ascii_equals_ignore_case(architecture, "qwen3"); }

// Scans forward and remembers the end of the last character that is not white space: "ab  " gives
// keep = 2. All-white text gives an empty view.
std::string_view trim_end_white_space(std::string_view text) {
    size_t keep = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = platform::decode_utf8(text, pos);
        if (!platform::is_white_space(cp)) keep = pos;
    }
    return text.substr(0, keep);
}

std::string_view skip_leading_white_space(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t next = pos;
        if (!platform::is_white_space(platform::decode_utf8(text, next))) break;
        pos = next;
    }
    return text.substr(pos);
}

// needle must not be empty, because the scan moves on by its length. Text around a hit stays as it
// is: "a /no_think b" keeps both spaces.
std::string remove_all(std::string_view text, std::string_view needle) {
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(needle, pos)) != std::string_view::npos; pos = hit + needle.size()) {
        out.append(text.substr(pos, hit - pos));
    }
    out.append(text.substr(pos));
    return out;
}

constexpr std::string_view kNoThink = "/no_think";

// A qwen3 user text without its "/no_think" switch.
std::string without_no_think(std::string_view text) {
    // The trimmed view points into remove_all's temporary string, so the copy has to be made
    // within this same expression.
    return std::string(trim_end_white_space(remove_all(text, kNoThink)));
}

void render_chat_ml(std::string& out, std::string_view architecture, const std::vector<PromptTurn>& turns) {
    // A system turn anywhere in the list, even one with empty text, keeps the built-in block out.
    bool has_system = false;
    for (const auto& turn : turns) has_system |= turn.role == ChatRole::System;
    if (!has_system) out.append(kBuiltinSystemBlock);
    const bool qwen3 = qwen3_rule(architecture);
    // Follows the latest user turn: one with the switch sets it, the next one without it clears
    // it, and system turns leave it alone.
    bool no_think = false;
    for (const auto& turn : turns) {
        out.append("<|im_start|>").append(chat_role_name(turn.role)).append("\n");
        if (qwen3 && turn.role == ChatRole::User) {
            if (turn.text.find(kNoThink) != std::string::npos) {
                out.append(without_no_think(turn.text));
                no_think = true;
            } else {
                out.append(turn.text);
                no_think = false;
            }
        } else if (qwen3 && turn.role == ChatRole::Assistant && no_think) {
            // Only the check ignores leading white space; the turn's text is written unchanged. An
            // answer that already opens with "<think>" gets no second block.
            const std::string_view rest = skip_leading_white_space(turn.text);
            if (!(rest.size() >= 7 && rest.starts_with("<think>"))) out.append(kEmptyThink);
            out.append(turn.text);
        } else {
            out.append(turn.text);
        }
        out.append("<|im_end|>\n");
    }
    out.append("<|im_start|>assistant\n");
    // The last user turn also decides for the answer about to be generated, which then starts
    // after a closed, empty think block.
    if (qwen3 && no_think) out.append(kEmptyThink);
}

}  // namespace

std::string_view chat_role_name(ChatRole role) {
    switch (role) {
        case ChatRole::System: return "system";
        case ChatRole::Assistant: return "assistant";
        case ChatRole::User: break;
    }
    return "user";
}

// The order decides when several checks would pass: a "qwen2" model with a "<|start_header_id|>"
// marker is Llama3. The architecture prefixes are case-sensitive, and Mistral is what remains when
// nothing matches.
ChatTemplateKind choose_chat_template(const Tokenizer& tokenizer, std::string_view architecture) {
    if (has_marker(tokenizer, "<|start_header_id|>")) return ChatTemplateKind::Llama3;
    if (has_marker(tokenizer, "<|im_start|>") || (architecture.size() > 3 && architecture.starts_with("qwen"))) {
        return ChatTemplateKind::ChatMl;
    }
    if (has_marker(tokenizer, "<start_of_turn>") || (architecture.size() > 4 && architecture.starts_with("gemma"))) {
        return ChatTemplateKind::Gemma;
    }
    return ChatTemplateKind::Mistral;
}

std::string render_chat_prompt(const Tokenizer& tokenizer, std::string_view architecture,
                               const std::vector<PromptTurn>& turns) {
    std::string out;
    switch (choose_chat_template(tokenizer, architecture)) {
        case ChatTemplateKind::Llama3:
            for (const auto& turn : turns) {
                out.append("<|start_header_id|>").append(chat_role_name(turn.role)).append("<|end_header_id|>\n\n");
                out.append(turn.text).append("<|eot_id|>");
            }
            out.append("<|start_header_id|>assistant<|end_header_id|>\n\n");
            break;
        case ChatTemplateKind::ChatMl:
            render_chat_ml(out, architecture, turns);
            break;
        case ChatTemplateKind::Gemma:
            for (const auto& turn : turns) {
                // Only two role names are written in this format, so a system turn goes out as a
                // user turn of its own.
                out.append("<start_of_turn>").append(turn.role == ChatRole::Assistant ? "model" : "user").append("\n");
                out.append(turn.text).append("<end_of_turn>\n");
            }
            out.append("<start_of_turn>model\n");
            break;
        case ChatTemplateKind::Mistral: {
            // System text has no turn of its own here: it waits for the next user turn and is
            // cleared once written, so it appears once. System "A", System "B", User "hi" give
            // "[INST] <<SYS>>\nA\nB\n<</SYS>>\n\nhi [/INST]".
            std::string pending_system;
            for (const auto& turn : turns) {
                switch (turn.role) {
                    case ChatRole::System:
                        if (!pending_system.empty()) pending_system.push_back('\n');
                        pending_system.append(turn.text);
                        break;
                    case ChatRole::User:
                        out.append("[INST] ");
                        if (!pending_system.empty()) {
                            out.append("<<SYS>>\n").append(pending_system).append("\n<</SYS>>\n\n");
                            pending_system.clear();
                        }
                        out.append(turn.text).append(" [/INST]");
                        break;
                    case ChatRole::Assistant:
                        out.append(" ").append(turn.text).append(" </s>");
                        break;
                }
            }
            break;
        }
    }
    return out;
}

MultimodalPrompt render_multimodal_prompt(const Tokenizer& tokenizer, std::string_view architecture,
                                          const std::vector<ChatMessage>& messages) {
    // Both tokens must exist; with only one of them the bare marker form is used.
    const bool wrapped = tokenizer.token_id("<start_of_image>").has_value() &&
                         tokenizer.token_id("<end_of_image>").has_value();
    MultimodalPrompt result;
    std::vector<PromptTurn> turns;
    turns.reserve(messages.size());
    for (const auto& message : messages) {
        PromptTurn turn{message.role, {}};
        for (const auto& image : message.images) {
            if (wrapped) {
                turn.text.append("\n\n<start_of_image>").append(kImageMarker).append("<end_of_image>\n\n");
            } else {
                turn.text.append(kImageMarker).append("\n");
            }
            // Pushed in the same step as its marker, so the n-th image belongs to the n-th marker
            // written here, across all messages.
            result.images.push_back(image);
        }
        turn.text.append(message.content);
        turns.push_back(std::move(turn));
    }
    result.text = render_chat_prompt(tokenizer, architecture, turns);
    return result;
}

// decode_loop stops before forwarding a stop token, so the cached answer lacks its closing marker.
// Each format therefore writes that marker first, then the user turn and, except for Mistral, the
// assistant opener. thinking_off has an effect only on ChatML with qwen3.
std::string render_single_turn_prompt(const Tokenizer& tokenizer, std::string_view architecture,
                                      std::string_view user_text, bool thinking_off) {
    std::string out;
    switch (choose_chat_template(tokenizer, architecture)) {
        case ChatTemplateKind::Llama3:
            out.append("<|eot_id|><|start_header_id|>user<|end_header_id|>\n\n").append(user_text);
            out.append("<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n");
            break;
        case ChatTemplateKind::ChatMl:
            out.append("<|im_end|>\n<|im_start|>user\n").append(user_text).append("<|im_end|>\n<|im_start|>assistant\n");
            if (thinking_off && qwen3_rule(architecture)) out.append(kEmptyThink);
            break;
        case ChatTemplateKind::Gemma:
            out.append("<end_of_turn>\n<start_of_turn>user\n").append(user_text);
            out.append("<end_of_turn>\n<start_of_turn>model\n");
            break;
        case ChatTemplateKind::Mistral:
            out.append(" </s>[INST] ").append(user_text).append(" [/INST]");
            break;
    }
    return out;
}

std::string render_next_user_turn(const Tokenizer& tokenizer, std::string_view architecture,
                                  std::string_view user_text) {
    // The switch counts for this one turn, as in render_chat_ml: a later text without it renders
    // with thinking on. "Hai /no_think" is sent as "Hai"; text without the switch keeps even its
    // trailing white space.
    if (qwen3_rule(architecture) && user_text.find(kNoThink) != std::string_view::npos) {
        return render_single_turn_prompt(tokenizer, architecture, without_no_think(user_text), true);
    }
    return render_single_turn_prompt(tokenizer, architecture, user_text, false);
}

}  // namespace halvoren
