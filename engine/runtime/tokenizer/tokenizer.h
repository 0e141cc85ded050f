// One model's vocabulary as its GGUF metadata stores it, with every lookup structure that
// encoding, decoding, stop detection and chat templates need. Immutable after
// construction; every operation only reads it, so it may be shared between threads.
//
// Token ids index `tokens()`. Two encoders sit behind `encode`, chosen by `byte_level()`:
// byte-level BPE over the GPT-2 byte alphabet (merge ranks, or scores without merges), and
// the score-based encoder with U+2581 word marks and a per-byte fallback. Both first cut
// out special (control and user-defined) token texts.
#pragma once

#include "engine/core/gguf_model.h"
#include "engine/runtime/tokenizer/pre_tokenizer.h"
#include "engine/runtime/error/runtime_error.h"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace halvoren {

// GGUF token type codes.
enum TokenType : uint32_t {
    kTokenNormal = 1,
    kTokenUnknown = 2,
    kTokenControl = 3,
    kTokenUserDefined = 4,
    kTokenUnused = 5,
    kTokenByte = 6,
};

// The BOS option of `Tokenizer::encode`.
enum BosOption : uint8_t { kBosNone = 0, kBosAdd = 1, kBosDefault = 2 };

// What `Tokenizer::create` builds from (the GGUF arrays and keys, already read).
struct TokenizerSource {
    bool byte_level = false;
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<uint32_t> token_types;
    std::vector<std::string> merges;
    std::optional<uint32_t> bos_id;
    std::optional<uint32_t> eos_id;
    std::optional<uint32_t> eot_id;
    std::optional<uint32_t> unknown_id;
    bool add_bos = false;
    bool add_space_prefix = false;
    std::optional<std::string> chat_template;
    // How byte-level text is cut into pieces; the score-based encoder ignores it.
    PreTokenizer pre_tokenizer = PreTokenizer::fixed_table;
};

class Tokenizer {
public:
    // Reads the "tokenizer.*" metadata of an opened model. `path` is the model path; the
    // first shard (or `path`) is opened to read arrays the GGUF reader left in the file.
    // A "tokenizer.ggml.pre" name we do not know keeps the fixed piece rules, with one
    // warning on standard error.
    [[nodiscard]] static std::expected<Tokenizer, RuntimeError> from_gguf(const std::string& path,
                                                                         const GgufModel& model);

    // Builds the derived structures. Fails only on an empty vocabulary, with the tokenizer
    // error "tokenizer vocabulary cannot be empty".
    [[nodiscard]] static std::expected<Tokenizer, RuntimeError> create(TokenizerSource source);

    // The fallback vocabulary of at least 4 tokens: <unk>, <s>, </s>, the byte tokens,
    // then tok_N. Cannot fail.
    [[nodiscard]] static Tokenizer synthetic(size_t vocab_size);

    // Text to ids; never fails. `bos` is a BosOption value.
    [[nodiscard]] std::vector<uint32_t> encode(std::string_view text, uint8_t bos) const;
    // Text that continues ids already encoded (a chat turn after a reply held in the KV
    // cache): no BOS, and no word mark put before it as at the start of a text.
    [[nodiscard]] std::vector<uint32_t> encode_continuation(std::string_view text) const;

    // The bytes one token stands for (possibly part of a UTF-8 character). Empty for an id
    // outside the vocabulary and, with `skip_special`, for control and user-defined tokens
    // other than the thinking tags. The view stays valid while the tokenizer lives: every
    // entry is decoded once at construction.
    [[nodiscard]] std::string_view decode_token(uint32_t id, bool skip_special) const;

    // Rank of the merge rule (text[left], text[right]); ranges are [begin, end) byte offsets.
    [[nodiscard]] std::optional<uint32_t> merge_rank(std::string_view text, std::pair<size_t, size_t> left,
                                                     std::pair<size_t, size_t> right) const;

    [[nodiscard]] size_t vocab_size() const { return tokens_.size(); }
    [[nodiscard]] const std::vector<std::string>& tokens() const { return tokens_; }
    [[nodiscard]] const std::vector<float>& scores() const { return scores_; }
    [[nodiscard]] const std::vector<uint32_t>& token_types() const { return token_types_; }
    [[nodiscard]] const std::vector<std::pair<std::string, uint32_t>>& special_tokens() const { return special_tokens_; }
    [[nodiscard]] const std::array<std::optional<uint32_t>, 256>& byte_tokens() const { return byte_tokens_; }
    [[nodiscard]] std::optional<uint32_t> bos_id() const { return bos_id_; }
    [[nodiscard]] std::optional<uint32_t> eos_id() const { return eos_id_; }
    [[nodiscard]] std::optional<uint32_t> unknown_id() const { return unknown_id_; }
    [[nodiscard]] bool byte_level() const { return byte_level_; }
    [[nodiscard]] bool add_bos() const { return add_bos_; }
    [[nodiscard]] bool add_space_prefix() const { return add_space_prefix_; }
    [[nodiscard]] PreTokenizer pre_tokenizer() const { return pre_tokenizer_; }
    [[nodiscard]] const std::optional<std::string>& chat_template() const { return chat_template_; }
    [[nodiscard]] std::optional<uint32_t> token_id(std::string_view text) const;
    [[nodiscard]] bool is_stop_token(uint32_t id) const { return stop_tokens_.contains(id); }
    [[nodiscard]] size_t merge_count() const { return merge_ranks_.size(); }

private:
    struct StringHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using TextMap = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;

    Tokenizer() = default;
    [[nodiscard]] std::vector<uint32_t> encode_text(std::string_view text, uint8_t bos, bool space_prefix) const;
    void encode_byte_level(std::string_view segment, std::vector<uint32_t>& out) const;
    void encode_score_based(std::string_view segment, bool space_prefix, std::vector<uint32_t>& out) const;
    void decode_all();
    // The special token whose text starts `rest` (not empty), or null.
    [[nodiscard]] const std::pair<std::string, uint32_t>* special_at(std::string_view rest) const;

    std::vector<std::string> tokens_;
    std::vector<float> scores_;
    std::vector<uint32_t> token_types_;
    std::vector<std::pair<std::string, uint32_t>> special_tokens_;
    std::array<bool, 256> special_first_byte_{};  // quick reject for the special split
    std::optional<std::string> chat_template_;
    std::array<std::optional<uint32_t>, 256> byte_tokens_{};
    std::optional<uint32_t> bos_id_;
    std::optional<uint32_t> eos_id_;
    std::optional<uint32_t> unknown_id_;
    TextMap token_to_id_;
    // Keyed by "left right": a rule is split at its first space, so the left part has none
    // and the joined key is unambiguous.
    TextMap merge_ranks_;
    std::unordered_set<uint32_t> stop_tokens_;
    bool byte_level_ = false;
    bool add_bos_ = false;
    bool add_space_prefix_ = false;
    PreTokenizer pre_tokenizer_ = PreTokenizer::fixed_table;

    // Output bytes of every token (decode_token without skipping), back to back.
    std::string decoded_bytes_;
    std::vector<size_t> decoded_offsets_;  // n + 1 entries
    std::vector<bool> skipped_special_;      // decodes to nothing when skipping specials
};

// The pieces the byte-level encoder cuts a text segment into when the vocabulary names no
// known pre-tokenizer (fixed character-class rules:
// letters by the Unicode Alphabetic property, ASCII digits in runs of up to three, runs of
// line breaks, a space joined to the word, number or symbol after it).
[[nodiscard]] std::vector<std::string_view> split_byte_level_pieces(std::string_view segment);

// GPT-2 byte-to-unicode alphabet, used by byte-level vocabularies.
[[nodiscard]] char32_t gpt2_byte_to_char(uint8_t byte);
// The byte a mapped code point stands for, or -1 when it is not one of the 256.
[[nodiscard]] int gpt2_char_to_byte(char32_t cp);

}  // namespace halvoren
