/*
 * Compares complete rendered prompts, byte for byte, for the four chat formats. A tokenizer's
 * marker tokens, its template text and the architecture name together choose the format, so the
 * tests build tiny vocabularies that hold just the markers a case needs. Whole conversations,
 * conversations with images and single follow-up turns are each rendered through that choice.
 * Follow-up turns begin by closing the previous reply, because they are appended to a prompt that
 * already contains it.
 */
#include "engine/runtime/chat/chat_template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoren {
namespace {

// Each extra string becomes a token of its own after "<unk>", which is how a marker gets into the
// vocabulary. The created tokenizer is dereferenced unchecked, so the arguments must be ones that
// create accepts.
Tokenizer vocab(std::vector<std::string> extra, std::optional<std::string> chat_template = std::nullopt) {
    TokenizerSource s;
    s.tokens = {"<unk>"};
    for (auto& t : extra) s.tokens.push_back(std::move(t));
    s.chat_template = std::move(chat_template);
    return std::move(*Tokenizer::create(std::move(s)));
}

using Turns = std::vector<PromptTurn>;
// One-letter contents make the framing stand out in the expected strings.
const PromptTurn kSys{ChatRole::System, "S"};
const PromptTurn kUser{ChatRole::User, "U"};
const PromptTurn kAsst{ChatRole::Assistant, "A"};

TEST(ChatTemplateTest, ChoosingTheKind) {
    struct Case {
        Tokenizer tokenizer;
        std::string arch;
        ChatTemplateKind kind;
    };
    // A Llama 3 marker in the vocabulary wins even where the template text and the architecture
    // both point to ChatML, and a marker in the template text alone is enough. Without markers the
    // architecture decides by a case-sensitive prefix: "qwen3moe" matches "qwen", but "qwe" and
    // "Qwen3" do not and end in the Mistral default.
    const std::vector<Case> cases = {
        {vocab({}, "{{<|im_start|>}} <start_of_turn>"), "llama", ChatTemplateKind::ChatMl},
        {vocab({"<|start_header_id|>"}, "<|im_start|>"), "qwen2", ChatTemplateKind::Llama3},
        {vocab({}, "x <|start_header_id|> y"), "", ChatTemplateKind::Llama3},
        {vocab({"<|im_start|>"}), "llama", ChatTemplateKind::ChatMl},
        {vocab({}), "qwen2", ChatTemplateKind::ChatMl},
        {vocab({}), "qwen3moe", ChatTemplateKind::ChatMl},
        {vocab({}), "qwen", ChatTemplateKind::ChatMl},
        {vocab({}), "qwe", ChatTemplateKind::Mistral},
        {vocab({}), "Qwen3", ChatTemplateKind::Mistral},
        {vocab({"<start_of_turn>"}), "llama", ChatTemplateKind::Gemma},
        {vocab({}), "gemma3", ChatTemplateKind::Gemma},
        {vocab({}), "gemma", ChatTemplateKind::Gemma},
        {vocab({}), "llama", ChatTemplateKind::Mistral},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_chat_template(c.tokenizer, c.arch), c.kind) << c.arch;
}

TEST(ChatTemplateTest, BuiltinSystemBlock) {
    // The length covers the middle of the block, which the two checks on its ends do not reach.
    EXPECT_EQ(kBuiltinSystemBlock.size(), 406u);
    EXPECT_TRUE(kBuiltinSystemBlock.starts_with("<|im_start|>system\nYou are a helpful AI assistant fluent in "));
    EXPECT_TRUE(kBuiltinSystemBlock.ends_with("(\"bisa\", \"mengerti\").<|im_end|>\n"));
}

TEST(ChatTemplateTest, RendersAllFourKinds) {
    // Each vocabulary holds one marker or none, so the format follows from the vocabulary while
    // the architecture stays "llama" in nearly all cases.
    const auto llama3 = vocab({"<|start_header_id|>"});
    const auto chatml = vocab({"<|im_start|>"});
    const auto gemma = vocab({"<start_of_turn>"});
    const auto mistral = vocab({});
    const std::string sys(kBuiltinSystemBlock);
    struct Case {
        // A pointer lets several cases share one tokenizer; the tokenizers above must outlive the
        // table.
        const Tokenizer* t;
        std::string arch;
        Turns turns;
        std::string expected;
    };
    // Only ChatML adds the built-in system block, and only if the conversation has no system turn.
    // Gemma writes a system turn as a user turn and calls the assistant "model". Mistral puts the
    // system text inside the first [INST], joins several leading ones with a newline and leaves
    // out one that follows the user turn. Its prompt ends at [/INST] with no reply header, so an
    // empty conversation gives an empty string.
    const std::vector<Case> cases = {
        {&llama3, "llama", {kSys, kUser, kAsst},
         "<|start_header_id|>system<|end_header_id|>\n\nS<|eot_id|><|start_header_id|>user<|end_header_id|>\n\nU"
         "<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\nA<|eot_id|>"
         "<|start_header_id|>assistant<|end_header_id|>\n\n"},
        {&llama3, "llama", {}, "<|start_header_id|>assistant<|end_header_id|>\n\n"},
        {&chatml, "llama", {{ChatRole::User, "Hi"}}, sys + "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n"},
        {&chatml, "llama", {kSys, kUser},
         "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n<|im_start|>assistant\n"},
        {&chatml, "llama", {}, sys + "<|im_start|>assistant\n"},
        {&gemma, "llama", {kSys, kUser},
         "<start_of_turn>user\nS<end_of_turn>\n<start_of_turn>user\nU<end_of_turn>\n<start_of_turn>model\n"},
        {&gemma, "llama", {kUser, kAsst},
         "<start_of_turn>user\nU<end_of_turn>\n<start_of_turn>model\nA<end_of_turn>\n<start_of_turn>model\n"},
        {&gemma, "gemma3", {}, "<start_of_turn>model\n"},
        {&mistral, "llama", {kSys, kUser, kAsst, {ChatRole::User, "V"}},
         "[INST] <<SYS>>\nS\n<</SYS>>\n\nU [/INST] A </s>[INST] V [/INST]"},
        {&mistral, "llama", {kSys, kSys, kUser, kSys}, "[INST] <<SYS>>\nS\nS\n<</SYS>>\n\nU [/INST]"},
        {&mistral, "llama", {}, ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(render_chat_prompt(*cases[i].t, cases[i].arch, cases[i].turns), cases[i].expected) << "case " << i;
    }
}

// The tag is removed wherever it occurs and the rest is trimmed: "/no_thinka/no_think" plus white
// space leaves "a". The latest user turn decides whether thinking is off, so in the five-turn case
// the final "e", which has no tag, gets a reply header without the empty block.
TEST(ChatTemplateTest, Qwen3NoThink) {
    // No markers at all, so ChatML is chosen here by the architecture prefix.
    const auto t = vocab({});
    const std::string sys(kBuiltinSystemBlock);
    const std::string think = "<think>\n\n</think>\n\n";
    EXPECT_EQ(render_chat_prompt(t, "qwen3", {{ChatRole::User, "Explain /no_think  "}}),
              sys + "<|im_start|>user\nExplain<|im_end|>\n<|im_start|>assistant\n" + think);
    // Capitals hold the qwen3 rule but not the prefix rule, so a marker picks ChatML here.
    EXPECT_EQ(render_chat_prompt(vocab({"<|im_start|>"}), "QWEN3", {{ChatRole::User, "/no_thinka/no_think\xE3\x80\x80\n"}}),
              sys + "<|im_start|>user\na<|im_end|>\n<|im_start|>assistant\n" + think);
    // An assistant turn while no-think is on gets the empty block unless it opens one itself.
    EXPECT_EQ(render_chat_prompt(t, "qwen3",
                                 {{ChatRole::User, "a /no_think"}, {ChatRole::Assistant, "B"},
                                  {ChatRole::User, "c /no_think"}, {ChatRole::Assistant, " \n<think>x</think>D"},
                                  {ChatRole::User, "e"}}),
              sys + "<|im_start|>user\na<|im_end|>\n<|im_start|>assistant\n" + think + "B<|im_end|>\n" +
                  "<|im_start|>user\nc<|im_end|>\n<|im_start|>assistant\n \n<think>x</think>D<|im_end|>\n" +
                  "<|im_start|>user\ne<|im_end|>\n<|im_start|>assistant\n");
    // qwen2 and qwen3moe keep the tag as text.
    for (const char* arch : {"qwen2", "qwen3moe"}) {
        // Even the trailing space survives, which shows that the text is not trimmed when the rule
        // does not apply.
        EXPECT_EQ(render_chat_prompt(t, arch, {{ChatRole::User, "x /no_think "}}),
                  sys + "<|im_start|>user\nx /no_think <|im_end|>\n<|im_start|>assistant\n");
    }
}

TEST(ChatTemplateTest, MultimodalMarkers) {
    const std::string marker(kImageMarker);
    EXPECT_EQ(marker.size(), 18u);
    // Images sit in two different messages, to show that they are gathered across the conversation
    // in order.
    std::vector<ChatMessage> messages = {
        {ChatRole::User, "first", {"img1"}},
        {ChatRole::Assistant, "ok", {}},
        {ChatRole::User, "two", {"img2", "data:image/png;base64,AAA"}},
    };
    // Both image tokens are present, so each image marker is placed between them with blank lines
    // around it.
    const auto wrapped = vocab({"<start_of_turn>", "<start_of_image>", "<end_of_image>"});
    auto r = render_multimodal_prompt(wrapped, "gemma3", messages);
    const std::string w = "\n\n<start_of_image>" + marker + "<end_of_image>\n\n";
    // Markers come before the text of their own turn, one per image: one in the first turn and two
    // in the third. They must match the three collected images in number and order.
    EXPECT_EQ(r.text, "<start_of_turn>user\n" + w + "first<end_of_turn>\n<start_of_turn>model\nok<end_of_turn>\n"
                      "<start_of_turn>user\n" + w + w + "two<end_of_turn>\n<start_of_turn>model\n");
    EXPECT_EQ(r.images, (std::vector<std::string>{"img1", "img2", "data:image/png;base64,AAA"}));

    // With no "<end_of_image>" in the vocabulary, the bare marker and a single newline stand
    // before the text.
    const auto plain = vocab({"<start_of_turn>", "<start_of_image>"});
    auto p = render_multimodal_prompt(plain, "llama", {messages[0]});
    EXPECT_EQ(p.text, "<start_of_turn>user\n" + marker + "\nfirst<end_of_turn>\n<start_of_turn>model\n");
}

// Each expected string opens with the end of the previous reply and carries no system block. For
// Mistral, " </s>[INST] q" is just what a full rendering puts after an assistant text.
TEST(ChatTemplateTest, SingleTurnContinuation) {
    struct Case {
        Tokenizer t;
        std::string arch;
        bool thinking_off;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {vocab({"<|start_header_id|>"}), "llama", false,
         "<|eot_id|><|start_header_id|>user<|end_header_id|>\n\nq /no_think<|eot_id|>"
         "<|start_header_id|>assistant<|end_header_id|>\n\n"},
        {vocab({}), "qwen3", true,
         "<|im_end|>\n<|im_start|>user\nq /no_think<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"},
        {vocab({}), "qwen3", false, "<|im_end|>\n<|im_start|>user\nq /no_think<|im_end|>\n<|im_start|>assistant\n"},
        {vocab({}), "qwen2", true, "<|im_end|>\n<|im_start|>user\nq /no_think<|im_end|>\n<|im_start|>assistant\n"},
        {vocab({}), "gemma3", true,
         "<end_of_turn>\n<start_of_turn>user\nq /no_think<end_of_turn>\n<start_of_turn>model\n"},
        {vocab({}), "llama", true, " </s>[INST] q /no_think [/INST]"},
    };
    // Here the flag alone controls thinking and the text is left untouched: qwen3 with the flag
    // off gets no empty block despite the tag in its text. The flag has no effect on the other
    // architectures.
    for (const auto& c : cases) EXPECT_EQ(render_single_turn_prompt(c.t, c.arch, "q /no_think", c.thinking_off), c.expected);

    // A user's own next turn follows render_chat_prompt's rule: qwen3 takes "/no_think" out
    // of the text and turns thinking off; elsewhere the text stays as it is.
    struct Next {
        std::string arch;
        std::string text;
        std::string expected;
    };
    // The same tag now acts as a switch for qwen3: it disappears together with the spaces around
    // it, and the empty block follows the reply header.
    const std::vector<Next> next = {
        {"qwen3", "q /no_think  ",
         "<|im_end|>\n<|im_start|>user\nq<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"},
        {"qwen3", "q", "<|im_end|>\n<|im_start|>user\nq<|im_end|>\n<|im_start|>assistant\n"},
        {"llama", "q /no_think", " </s>[INST] q /no_think [/INST]"},
    };
    for (const auto& c : next) EXPECT_EQ(render_next_user_turn(vocab({}), c.arch, c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace halvoren
