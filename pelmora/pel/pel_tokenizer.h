// PelTokenizer: the fixed built-in WordPiece-style vocabulary (532 entries) and a greedy
// longest-match tokenizer. Immutable after construction; safe to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pelmora {

class PelTokenizer {
public:
    static constexpr uint32_t kPad = 0;
    static constexpr uint32_t kUnk = 1;
    static constexpr uint32_t kCls = 2;
    static constexpr uint32_t kSep = 3;
    static constexpr uint32_t kMask = 4;

    // Builds the built-in vocabulary.
    PelTokenizer();

    // Appends `text` with the next id unless the vocabulary already holds it.
    void add_token(std::string_view text);

    // [CLS], the pieces of every word of the lower-cased text, [SEP]. Never fails.
    [[nodiscard]] std::vector<uint32_t> tokenize(std::string_view text) const;

    [[nodiscard]] const std::vector<std::string>& tokens() const { return tokens_; }
    [[nodiscard]] size_t vocab_size() const { return tokens_.size(); }
    [[nodiscard]] uint64_t max_piece_len() const { return max_piece_len_; }
    // The id of `text`, or -1 when the vocabulary does not hold it.
    [[nodiscard]] int64_t id_of(std::string_view text) const;

private:
    void tokenize_word(std::string_view word, std::vector<uint32_t>& out) const;

    std::vector<std::string> tokens_;
    std::unordered_map<std::string, uint32_t> ids_;
    uint64_t max_piece_len_ = 16;
};

}  // namespace pelmora
