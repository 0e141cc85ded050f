// HashEmbedder: a deterministic text vector without a language model. Words, word pairs,
// word triples and character 3- and 4-grams are hashed into signed buckets, then the
// vector is L2-normalised.
//
// Every seed, weight and tokenisation rule is part of the stored data: vectors embedded
// by an older build must stay comparable with queries embedded now. Lower-casing and the
// letter/number classes come from ICU, so its Unicode version belongs to that contract too.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace pelmora {

class HashEmbedder {
public:
    // `dims` of 0 is taken as 1.
    explicit HashEmbedder(uint64_t dims) : dims_(dims == 0 ? 1 : dims) {}

    [[nodiscard]] uint64_t dims() const { return dims_; }
    // `dims` values; all zeros when the text has no word.
    [[nodiscard]] std::vector<float> embed(std::string_view text) const;

private:
    uint64_t dims_;
};

}  // namespace pelmora
