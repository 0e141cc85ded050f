/*
 * Asks the loaded model to restate a chat message as a formal question and turns the raw answer
 * into a usable search string. rewrite_search_query builds a prompt to suit the state of the
 * cache, runs it, lets decode_answer sample token by token, and passes the text to
 * clean_rewritten_query. The runtime's cache is the shared state: its length is read before
 * anything runs and decides the prompt, the start position and what the guard object does on the
 * way out. The room checks come before the forward passes, so prompt and answer fit the context
 * together.
 */
#include "engine/runtime/retrieval/search_query_rewrite.h"

#include <algorithm>
#include <array>
#include <vector>

#include "engine/runtime/chat/chat_template.h"
#include "engine/runtime/decoding/generation_options.h"
#include "engine/runtime/decoding/sampler.h"
#include "engine/runtime/hub/hub_text.h"
#include "engine/runtime/tokenizer/utf8_carry.h"
#include "platform/unicode.h"

namespace halvoren {
namespace {

constexpr size_t kMaxRewriteTokens = 32;
constexpr uint64_t kFreshReserve = 40;
constexpr uint64_t kContinuationRoom = 160;
// Room kept free behind the follow-up prompt. It exceeds the 32 tokens an answer may have, so
// decoding in continuation mode does not reach the context limit.
constexpr uint64_t kContinuationTail = 36;
constexpr size_t kRecentChars = 420;
constexpr size_t kMaxWords = 12;
constexpr size_t kMaxChars = 140;

std::string_view trim(std::string_view s) { return platform::trim_white_space(s); }

// The first `n` characters (scalar values) of UTF-8 text.
std::string_view first_chars(std::string_view s, size_t n) {
    size_t pos = 0;
    // decode_utf8 moves pos past one character, so the cut falls between characters and not inside
    // a multi-byte one.
    for (size_t i = 0; i < n && pos < s.size(); ++i) (void)platform::decode_utf8(s, pos);
    return s.substr(0, pos);
}

size_t char_count(std::string_view s) {
    size_t pos = 0, n = 0;
    while (pos < s.size()) {
        (void)platform::decode_utf8(s, pos);
        ++n;
    }
    return n;
}

// The clause brings its own leading space, so the instruction reads correctly with or without it:
// " HR " gives ` in project "HR"`, and a missing or blank name gives nothing.
std::string project_clause(std::optional<std::string_view> name) {
    if (!name) return {};
    std::string_view t = trim(*name);
    if (t.empty()) return {};
    return " in project \"" + std::string(t) + "\"";
}

GenerationOptions rewrite_sampling() {
    GenerationOptions o;
    o.top_k = 1;
    // As long as the longest answer, so the mild penalty can cover all of it. decode_answer passes
    // the sampler a history of generated tokens alone; the words of the prompt are not in it.
    o.repeat_window = 32;
    o.seed = 42;
    o.temperature = 0.0f;
    o.top_p = 1.0f;
    o.min_p = 0.05f;
    o.repeat_penalty = 1.05f;
    return o;
}

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && hub::equals_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

// Each closed block becomes one space, so "a<think>x</think>b" gives "a b" and the words do not
// run together. A block that was never closed, as when the token limit cuts the answer short,
// takes the rest of the text with it. The 8 is the length of "</think>".
std::string remove_thinking(std::string text) {
    size_t from = 0;
    while (true) {
        size_t open = text.find("<think>", from);
        if (open == std::string::npos) return text;
        size_t close = text.find("</think>", open);
        if (close == std::string::npos) {
            text.resize(open);
            return text;
        }
        text.replace(open, close + 8 - open, " ");
        from = open + 1;
    }
}

bool is_list_marker(char32_t c) {
    return c == U')' || c == U'*' || c == U'-' || c == U'.' || c == U'>' || c == 0x2022 || (c >= U'1' && c <= U'9');
}

// All of these are ASCII, so clean_rewritten_query can strip them byte by byte without cutting a
// multi-byte character. List markers include the bullet U+2022 and are therefore decoded first.
bool is_edge_char(char c) {
    return c == '!' || c == '"' || c == '\'' || c == '(' || c == ')' || c == '?' || c == '[' || c == ']' || c == '`';
}

// Greedy decoding of up to 32 tokens from the logits already in the runtime; stops at a stop
// token or once the text holds a line feed.
std::expected<std::string, RuntimeError> decode_answer(ModelRuntime& runtime, uint64_t position) {
    Sampler sampler(rewrite_sampling());
    Utf8Carry carry;
    std::string text;
    std::vector<uint32_t> generated;
    const uint64_t limit = runtime.context_len();
    for (size_t step = 0; step < kMaxRewriteTokens; ++step) {
        const uint32_t token = sampler.sample(runtime.logits(), generated);
        if (runtime.tokenizer().is_stop_token(token)) break;
        // A token may end in the middle of a multi-byte character, so its bytes pass through the
        // carry before they join the text; the flush after the loop adds what is still held.
        text += carry.push(runtime.tokenizer().decode_token(token, true));
        generated.push_back(token);
        if (text.find('\n') != std::string::npos) break;
        // A forward pass only serves to produce logits for the next sample, so the token of the
        // last step is not run: 32 sampled tokens need at most 31 passes.
        if (step + 1 < kMaxRewriteTokens && position < limit) {
            auto pass = runtime.forward_token(token, position, true);
            if (!pass) return std::unexpected(pass.error());
            ++position;
        }
    }
    text += carry.flush();
    return text;
}

}  // namespace

std::optional<std::string> clean_rewritten_query(std::string_view generated, std::string_view trimmed_query) {
    // Thinking goes first because a block may span several lines; otherwise its first line could
    // be taken for the answer.
    const std::string text = remove_thinking(std::string(generated));

    std::string_view line;
    bool found = false;
    std::string_view rest = text;
    while (!found) {
        size_t nl = rest.find('\n');
        // Without a further line feed, nl is npos and the piece is the whole rest; the loop then
        // ends after this last line, whether or not it is blank.
        std::string_view piece = rest.substr(0, nl);
        if (nl != std::string_view::npos && !piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        if (!trim(piece).empty()) {
            line = piece;
            found = true;
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    if (!found) return std::nullopt;

    std::string_view s = trim(line);
    size_t pos = 0;
    while (pos < s.size()) {
        size_t next = pos;
        if (!is_list_marker(platform::decode_utf8(s, next))) break;
        pos = next;
    }
    s = trim(s.substr(pos));
    for (std::string_view label : {"keywords:", "search keywords:", "search query:", "query:", "kata kunci:", "carian:"}) {
        // The loop goes on after a match, so stacked labels can come off in list order: "Search
        // query: Query: cuti" ends as "cuti".
        if (starts_with_ignore_ascii_case(s, label)) s = trim(s.substr(label.size()));
    }
    while (!s.empty() && is_edge_char(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_edge_char(s.back())) s.remove_suffix(1);

    std::string inner(s);
    for (char& c : inner) {
        // Separators become spaces rather than vanish, so "gaji,cuti" counts as two words below.
        if (c == '"' || c == ',' || c == ';' || c == '`') c = ' ';
    }

    std::string joined;
    size_t words = 0;
    pos = 0;
    while (pos < inner.size() && words < kMaxWords) {
        // Skip white space, then take one word.
        size_t next = pos;
        if (platform::is_white_space(platform::decode_utf8(inner, next))) {
            pos = next;
            continue;
        }
        size_t start = pos;
        while (pos < inner.size()) {
            // `next` looks one character ahead and pos follows only if that character belongs to
            // the word, so pos ends on the white space or at the end of the text.
            next = pos;
            if (platform::is_white_space(platform::decode_utf8(inner, next))) break;
            pos = next;
        }
        if (!joined.empty()) joined.push_back(' ');
        joined.append(inner, start, pos - start);
        ++words;
    }
    if (words == 0) return std::nullopt;

    // The cut at 140 characters may fall just behind a space, hence the second trim.
    std::string_view result = trim(first_chars(joined, kMaxChars));
    // An answer equal to the query would only repeat the search already made with it. The
    // comparison expects the caller to have trimmed the query.
    if (char_count(result) < 3 || hub::equals_ignore_ascii_case(result, trimmed_query)) return std::nullopt;
    return std::string(result);
}

std::expected<std::optional<std::string>, RuntimeError> rewrite_search_query(
    ModelRuntime& runtime, std::string_view query, std::optional<std::string_view> project_name,
    std::optional<std::string_view> recent_conversation) {
    const std::string_view trimmed = trim(query);
    if (trimmed.empty()) return std::optional<std::string>{};

    const std::string clause = project_clause(project_name);
    const std::string& arch = runtime.layout().meta.architecture;
    const std::string no_think = hub::equals_ignore_ascii_case(arch, "qwen3") ? " /no_think" : "";
    const Tokenizer& tokenizer = runtime.tokenizer();
    const uint64_t cached = runtime.cached_tokens().size();
    const uint64_t limit = runtime.context_len();
    const bool fresh = cached == 0;

    std::vector<uint32_t> tokens;
    uint64_t start = 0;
    if (fresh) {
        std::string prefix;
        if (recent_conversation) {
            std::string_view recent = trim(*recent_conversation);
            if (!recent.empty()) {
                prefix = "Perbualan sebelum ini:\n" + std::string(first_chars(recent, kRecentChars)) + "\n\n";
            }
        }
        const std::string instruction =
            "Tugas anda: tulis semula mesej bahasa pasar, slanga, dialek, atau singkatan SMS pengguna kepada satu "
            "ayat soalan Bahasa Melayu baku atau Inggeris formal yang lengkap dan jelas tanpa sebarang singkatan "
            "(topik dokumen" +
            clause + "). Jawab satu ayat sahaja tanpa penjelasan.";
        const std::string request = prefix + "Tulis semula dalam bahasa formal: " + std::string(trimmed) + no_think;
        const std::string prompt = render_chat_prompt(
            tokenizer, arch, {PromptTurn{ChatRole::System, instruction}, PromptTurn{ChatRole::User, request}});
        tokens = tokenizer.encode(prompt, kBosDefault);
        // Leaves 40 positions for the answer: a context of 4096 keeps up to 4056 prompt tokens.
        // For a limit of 40 or less the subtraction would wrap, so 0 is used and raised to 1.
        const uint64_t keep = std::max<uint64_t>(limit > kFreshReserve ? limit - kFreshReserve : 0, 1);
        if (tokens.size() > keep) tokens.resize(keep);
    } else {
        // Gives up before a prompt is built when the conversation nearly fills the context: with a
        // limit of 4096, from 3936 cached tokens on. Nothing has run yet, so the cache needs no
        // repair.
        if (cached + kContinuationRoom >= limit) return std::optional<std::string>{};
        const std::string follow_up =
            "Tulis semula mesej bahasa pasar, singkatan, atau susulan pengguna berikut kepada satu ayat soalan formal "
            "yang lengkap dan jelas tanpa sebarang singkatan (rujuk perbualan di atas jika berkait, konteks dokumen" +
            clause + "). Jawab satu ayat sahaja tanpa penjelasan.\nMesej pengguna: " + std::string(trimmed);
        // The turn continues a cached sequence, so no beginning-of-sequence token is asked for.
        tokens = tokenizer.encode(render_single_turn_prompt(tokenizer, arch, follow_up, true), kBosNone);
        // With a limit of 4096 and 3000 cached tokens, 1059 prompt tokens still fit and 1060 do
        // not. The prompt is dropped rather than shortened, and the empty list leads to the early
        // return below.
        if (!tokens.empty() && cached + tokens.size() + kContinuationTail >= limit) tokens.clear();
        start = cached;
    }

    // Whatever happens from here, the cache lengths end as the mode says.
    struct RestoreCache {
        ModelRuntime& rt;
        bool fresh;
        uint64_t cached;
        // Runs on every return below, failed passes included. It has to be declared before the
        // first forward pass, and it uses the length read before that pass; otherwise prompt and
        // answer tokens would stay behind in the conversation's cache.
        ~RestoreCache() {
            if (fresh) {
                rt.clear_prefix_cache();
            } else {
                rt.truncate_cache(cached);
            }
        }
    } restore{runtime, fresh, cached};

    if (tokens.empty()) return std::optional<std::string>{};
    auto prefill = runtime.forward_tokens(tokens, start, true);
    if (!prefill) return std::unexpected(prefill.error());
    // The prompt took the positions from start on, so the answer follows directly: 200 tokens
    // after 3000 cached ones fill 3000 to 3199, and the first answer token runs at 3200.
    auto answer = decode_answer(runtime, start + tokens.size());
    if (!answer) return std::unexpected(answer.error());
    return clean_rewritten_query(*answer, trimmed);
}

}  // namespace halvoren
