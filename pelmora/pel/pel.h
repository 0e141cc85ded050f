// Pel: a small deterministic decision engine over short texts (verify, classify, route,
// score and their grounded forms). No model file, no training: the same inputs give
// bit-identical probabilities. An engine is immutable after construction; any number of
// threads may run decisions on one engine at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/pel/pel_example_index.h"
#include "pelmora/pel/pel_model.h"
#include "pelmora/pel/pel_tokenizer.h"

namespace pelmora {

struct PelConfig {
    uint64_t dim = 64;
    float threshold = 0.5f;
    float temperature = 0.7f;
    float lexical_weight = 1.2f;
    float semantic_weight = 0.4f;
};

struct PelVerdict {
    uint64_t latency_us = 0;
    float probability = 0;
    float threshold = 0;
    float margin = 0;
    bool accepted = false;
};

struct PelChoice {
    std::string label;
    std::vector<std::pair<std::string, float>> ranked;  // best first, stable on ties
    uint64_t latency_us = 0;
    float probability = 0;
    float entropy = 0;  // nats
};

struct PelRoute {
    std::string route;
    std::vector<std::string> alternatives;
    uint64_t latency_us = 0;
    float confidence = 0;
};

struct PelScore {
    std::vector<std::string> matched;  // label words found in the text, in label order
    uint64_t latency_us = 0;
    float probability = 0;
    float percent = 0;
};

struct PelGroundedVerdict {
    std::vector<std::pair<uint64_t, float>> hits;  // (entry id, similarity), search order
    uint64_t latency_us = 0;
    float probability = 0;
    float threshold = 0;
    float margin = 0;
    float support = 0;
    bool accepted = false;
};

struct PelGroundedChoice {
    std::string label;
    std::vector<std::pair<std::string, float>> ranked;
    std::vector<std::pair<uint64_t, float>> hits;
    uint64_t latency_us = 0;
    float confidence = 0;
    float support = 0;
    float entropy = 0;
};

// The distinct lower-cased words of a text. `words` keeps first-occurrence order.
struct PelWordSet {
    std::vector<std::string> words;
    std::unordered_set<std::string> members;

    [[nodiscard]] bool contains(std::string_view w) const { return members.contains(std::string(w)); }
    [[nodiscard]] size_t size() const { return words.size(); }
    [[nodiscard]] bool empty() const { return words.empty(); }
};

[[nodiscard]] PelWordSet word_set(std::string_view text);
// Pairwise overlap in [0, 1]: 1.0 per equal pair, 0.7 per prefix pair of words over 3 bytes,
// divided by max(1, min(|a|, |b|)).
[[nodiscard]] float word_overlap(const PelWordSet& a, const PelWordSet& b);

class Pel {
public:
    explicit Pel(PelConfig config = {});

    [[nodiscard]] PelVerdict verify(std::string_view text, std::string_view claim, float threshold) const;
    // Internal "Pel::classify requires at least one candidate choice" for an empty list.
    [[nodiscard]] DbResult<PelChoice> classify(std::string_view text,
                                               const std::vector<std::string_view>& candidates) const;
    // Internal "Pel::route requires at least one route option" for an empty list.
    [[nodiscard]] DbResult<PelRoute> route(std::string_view text,
                                           const std::vector<std::string_view>& options) const;
    [[nodiscard]] PelScore score(std::string_view text, std::string_view label) const;
    [[nodiscard]] DbResult<PelGroundedVerdict> verify_grounded(std::string_view text, std::string_view claim,
                                                               const PelExampleIndex& index, size_t k) const;
    [[nodiscard]] DbResult<PelGroundedChoice> classify_grounded(std::string_view text,
                                                                const std::vector<std::string_view>& candidates,
                                                                const PelExampleIndex& index, size_t k) const;

    [[nodiscard]] std::vector<float> embed_text(std::string_view text) const;
    // Dot product of the two texts' embeddings, clamped to [-1, 1].
    [[nodiscard]] float cosine(std::string_view a, std::string_view b) const;

    [[nodiscard]] const PelConfig& config() const { return config_; }
    [[nodiscard]] const PelTokenizer& tokenizer() const { return *tokenizer_; }
    [[nodiscard]] const PelModel& model() const { return *model_; }

private:
    [[nodiscard]] DbResult<std::vector<std::pair<uint64_t, float>>> grounded_hits(
        std::string_view text, const PelExampleIndex& index, size_t k, float& support) const;

    std::shared_ptr<const PelTokenizer> tokenizer_;
    std::shared_ptr<const PelModel> model_;
    PelConfig config_;
};

}  // namespace pelmora
