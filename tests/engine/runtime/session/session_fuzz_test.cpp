// Random bytes through the encoders and decoders: nothing may crash, and wherever every
// byte has a token the text must come back byte for byte. Bounded to run in about a
// second; build with HALVOREN_SANITIZE=address,undefined to run it under sanitizers.
#include "engine/runtime/chat/chat_message.h"
#include "engine/runtime/decoding/generation_options.h"
#include "engine/runtime/tokenizer/tokenizer.h"
#include "engine/runtime/tokenizer/utf8_carry.h"
#include "engine/runtime/decoding/json_mode_guard.h"

#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace halvoren {
namespace {

constexpr int kInputs = 100000;

// Input bytes biased toward what the piece rules and the special split look at.
std::string random_input(std::mt19937_64& rng) {
    // Picked byte by byte, so the multi-byte characters at the end mostly arrive in pieces and
    // give truncated or stray UTF-8 sequences.
    static const std::string kAlphabet = " \n\r\t0123456789abcXYZ'<>|/_-.\xE2\x96\x81\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80";
    static const char* kFragments[] = {"<s>", "</s>", "<|im_start|>", "<|im_end|>", "<|im_", "  ", "\xE2\x96\x81"};
    std::uniform_int_distribution<int> len(0, 40);
    std::string s;
    const int n = len(rng);
    for (int i = 0; i < n; ++i) {
        // One draw serves twice: its low two bits choose the branch and the bits from 8 up choose
        // the content. Two of the four values fall to the default, so half the steps take an
        // alphabet byte.
        const auto r = rng();
        switch (r % 4) {
            case 0: s.push_back(static_cast<char>(r >> 8)); break;  // any byte, invalid UTF-8 included
            case 1: s += kFragments[(r >> 8) % std::size(kFragments)]; break;
            default: s.push_back(kAlphabet[(r >> 8) % kAlphabet.size()]); break;
        }
    }
    return s;
}

// Gives each of the 256 byte values a token of its own, spelled with the GPT-2 byte-to-character
// mapping. That is what makes an exact round trip possible for input that is not valid UTF-8.
Tokenizer byte_level_tokenizer() {
    TokenizerSource s;
    s.byte_level = true;
    for (int b = 0; b < 256; ++b) {
        std::string t;
        platform::append_utf8(t, gpt2_byte_to_char(static_cast<uint8_t>(b)));
        s.tokens.push_back(t);
    }
    // The two chat markers must stay last, because the control types below are assigned by
    // counting back from the end. The space-plus-a literal is split so that its hex escape does
    // not take in the letter.
    for (const char* t : {"ab", "abc", "\xC4\xA0" "a", "12", "123", "<|im_start|>", "<|im_end|>"}) s.tokens.push_back(t);
    s.token_types.assign(s.tokens.size(), kTokenNormal);
    s.token_types[s.tokens.size() - 1] = kTokenControl;
    s.token_types[s.tokens.size() - 2] = kTokenControl;
    // Each merge result must itself be a token: a b gives ab, then ab c gives abc, and both are in
    // the list above.
    s.merges = {"a b", "ab c", "\xC4\xA0 a", "1 2", "12 3"};
    return std::move(*Tokenizer::create(std::move(s)));
}

std::string decode_all(const Tokenizer& t, const std::vector<uint32_t>& ids) {
    std::string out;
    for (uint32_t id : ids) out += t.decode_token(id, false);
    return out;
}

TEST(SessionFuzzTest, EncodeAndDecodeRandomBytes) {
    std::mt19937_64 rng(7);
    const Tokenizer byte_level = byte_level_tokenizer();
    const Tokenizer score = Tokenizer::synthetic(300);
    for (int i = 0; i < kInputs; ++i) {
        const std::string text = random_input(rng);

        const auto ids = byte_level.encode(text, kBosDefault);
        ASSERT_EQ(decode_all(byte_level, ids), text);

        const auto sids = score.encode(text, kBosNone);
        // Only the range of the ids is checked here, not the text they decode to.
        for (uint32_t id : sids) ASSERT_LT(id, score.vocab_size());

        // The byte-level vocabulary has 256 + 7 = 263 tokens, so ids up to 399 run past its end.
        // The other tokenizer gets the full 32-bit range, and decoding must survive both.
        const auto probe = static_cast<uint32_t>(rng());
        (void)byte_level.decode_token(probe % 400, rng() & 1);
        (void)score.decode_token(probe, true);
    }
}

TEST(SessionFuzzTest, CarryAndGuardOnRandomBytes) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < kInputs / 10; ++i) {
        Utf8Carry carry;
        JsonModeGuard guard;
        std::string all, out;
        for (int k = 0; k < 8; ++k) {
            const std::string piece = random_input(rng).substr(0, 6);
            all += piece;
            out += carry.push(piece);
            // Asked before feed(), so both judge the piece from the same state; afterwards the
            // question would be about the text that follows it. Feeding goes on after a refusal,
            // so that state is exercised too.
            const bool accepted = guard.accepts(piece);
            ASSERT_EQ(guard.feed(piece), accepted);
        }
        out += carry.flush();
        // Cutting the text into pieces must not change it: characters split between pushes are
        // rejoined, and invalid bytes are replaced just as in one pass over the whole.
        ASSERT_EQ(out, utf8_lossy(all));
    }
}

// A random JSON tree built from the keys and kinds the readers look at.
JsonValue random_json(std::mt19937_64& rng, int depth) {
    static const char* kKeys[] = {"role", "content", "type", "text", "image_url", "url", "images", "name",
                                  "tool_call_id", "tool_calls", "function", "arguments", "input", "source",
                                  "data", "media_type", "tool_use_id", "system", "messages", "options",
                                  "stop", "max_tokens", "seed", "top_k", "format", "response_format"};
    static const char* kWords[] = {"user", "assistant", "tool", "TOOL", "system", "text", "image_url", "image",
                                   "tool_use", "tool_result", "input_text", "json", "json_object", "", "{\"a\":1}",
                                   "\xFF\xFE", "developer"};
    const auto r = rng();
    // From depth 4 on only the four leaf kinds remain, which ends the recursion.
    const int kind = depth >= 4 ? static_cast<int>(r % 4) : static_cast<int>(r % 6);
    switch (kind) {
        case 0: return JsonValue(nullptr);
        // Dividing by 3 gives negative and fractional numbers up to about 33,333 in size, which
        // the option readers meet even where a count is expected.
        case 1: return JsonValue(static_cast<double>(static_cast<int64_t>(rng() % 200000) - 100000) / 3.0);
        case 2: return JsonValue(std::string(kWords[(r >> 8) % std::size(kWords)]));
        case 3: return JsonValue((r >> 8) & 1 ? true : false);
        case 4: {
            JsonValue::Array a;
            for (int i = static_cast<int>((r >> 8) % 5); i > 0; --i) a.push_back(random_json(rng, depth + 1));
            return JsonValue(std::move(a));
        }
        default: {
            JsonValue::Object o;
            for (int i = static_cast<int>((r >> 8) % 6); i > 0; --i) {
                // The value is built before the key is drawn, since an assignment evaluates its
                // right side first. A key drawn twice overwrites its earlier value, so an object
                // may end up with fewer members than the loop count.
                o[kKeys[rng() % std::size(kKeys)]] = random_json(rng, depth + 1);
            }
            return JsonValue(std::move(o));
        }
    }
}

TEST(SessionFuzzTest, MessageAndOptionReadersOnRandomDocuments) {
    std::mt19937_64 rng(13);
    for (int i = 0; i < kInputs; ++i) {
        JsonValue body = random_json(rng, 0);
        if (i % 2 == 0) {
            // Also random bytes, kept only when they happen to parse.
            std::string text = body.to_json();
            if (!text.empty()) text[rng() % text.size()] = static_cast<char>(rng());
            // If the damaged text does not parse, the undamaged tree stays in use.
            if (auto parsed = parse_json(text)) body = std::move(*parsed);
        }
        (void)GenerationOptions::from_request(body);
        (void)GenerationOptions::from_ollama(body);
        (void)parse_anthropic_messages(body);
        if (const auto* array = body.as_array()) {
            for (const auto& m : parse_chat_messages(*array)) {
                for (const auto& image : m.images) ASSERT_FALSE(image.empty());
            }
            (void)render_tool_calls_text(*array);
        }
        JsonValue::Array wrapped{body};
        // Whatever the element is, even null or a number, one entry in must give one message out.
        ASSERT_EQ(parse_chat_messages(wrapped).size(), 1u);
    }
}

}  // namespace
}  // namespace halvoren
