/*
 * Scores short texts against claims or labels by mixing embedding similarity, shared words and
 * fixed rules such as negation and keyword lists. A text goes through embed_text to a vector and
 * through word_set to its distinct words; verify and score squash a weighted sum with a logistic,
 * while classify turns one sum per candidate into softmax shares. route reshapes the result of
 * classify, and the grounded forms blend a plain result with the mean similarity that
 * grounded_hits gets from an example index. Decisions only read the config, tokenizer and model
 * set up by the constructor.
 */
#include "pelmora/pel/pel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include "pelmora/pel/pel_text.h"

namespace pelmora {
namespace {

// Entries are compared with whole lower-cased words, so an entry with a capital letter would never
// match.
constexpr std::string_view kNegationWords[] = {
    "not", "never", "untrue", "neither", "nor", "wont", "dont", "isnt", "arent", "didnt",
    "tidak", "bukan", "tak", "takde", "jangan", "nunca", "jamas", "jamais", "nicht", "kein", "keine",
};

constexpr std::string_view kStopWords[] = {
    "the", "a", "an", "is", "are", "was", "were", "to", "of", "in", "on", "at", "by", "for", "with", "about",
};

// Triggers are looked up among the candidate's words, keywords among the text's words. The views
// own no characters, so entries must be literals or outlive the table.
struct KeywordRow {
    std::vector<std::string_view> triggers;
    std::vector<std::string_view> keywords;
};

// Built on first use and never changed, which lets classify hold a pointer to a row. A keyword may
// sit in several rows, as freeze and pricing do, but a trigger belongs in one: classify stops at
// the first row that lists it.
const std::vector<KeywordRow>& keyword_rows() {
    static const std::vector<KeywordRow> rows = {
        {{"bug", "tech", "technical"},
         {"bug", "crash", "crashes", "error", "exception", "freeze", "code", "glitch", "failure", "broken", "app",
          "login", "patch", "stack", "null", "panic", "issue", "version"}},
        {{"infra", "infrastructure"},
         {"server", "disk", "cpu", "memory", "storage", "database", "cluster", "node", "network", "cloud", "host",
          "downtime", "outage", "load", "latency", "hardware", "capacity", "timeout"}},
        {{"sales"},
         {"purchase", "pricing", "quote", "buy", "lead", "deal", "enterprise", "discount", "demo", "upgrade",
          "contact", "procurement", "contract"}},
        {{"fraud", "security"},
         {"breach", "hack", "compromised", "unauthorized", "stolen", "phishing", "takeover", "attacker", "malware",
          "suspicious", "credential"}},
        {{"billing", "finance"},
         {"charge", "charged", "invoice", "payment", "card", "credit", "cost", "price", "refund", "subscription",
          "fee", "receipt", "dollar", "money", "pricing", "bill", "pay"}},
        {{"support"}, {"help", "ticket", "question", "assistance", "inquiry", "agent", "service", "guide", "triage"}},
        {{"weather"},
         {"storm", "hail", "wind", "rain", "flood", "hurricane", "tornado", "snow", "climate", "freeze", "lightning",
          "hailstorm"}},
    };
    return rows;
}

bool in_list(std::string_view word, std::span<const std::string_view> list) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

using Clock = std::chrono::steady_clock;

// Rounds down to whole microseconds: 2 s plus 1,999 ns gives 2,000,000 + 1 = 2,000,001.
uint64_t elapsed_us(Clock::time_point start) {
    auto now = Clock::now();
    if (now <= start) return 0;
    auto d = now - start;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    return static_cast<uint64_t>(secs.count()) * 1'000'000u + static_cast<uint64_t>(nanos.count()) / 1000u;
}

// The result rises with z only for a negative slope, which is why callers pass -3.2 and -3.5. z =
// 0 gives 0.5.
float logistic(float z, float slope) { return 1.0f / (std::exp(z * slope) + 1.0f); }

// Tests for presence, not count, so two negations in one text do not cancel out.
bool has_negation(const PelWordSet& set) {
    for (std::string_view w : kNegationWords) {
        if (set.contains(w)) return true;
    }
    return false;
}

// Keeps order and repeats, unlike word_set, because neighbour_pairs needs the sequence. With stop
// words gone, "bites the man" makes bites and man neighbours.
std::vector<std::string> content_words(std::string_view text) {
    std::string lowered = pel_lower(text);
    std::vector<std::string> out;
    for (std::string_view w : pel_split_words(lowered)) {
        if (!in_list(w, kStopWords)) out.emplace_back(w);
    }
    return out;
}

// Pairs are directed, so (dog, bites) differs from (bites, dog), and a repeated pair counts once.
// Writing i + 1 < size() avoids the wrap-around that size() - 1 would have on an empty list.
std::set<std::pair<std::string, std::string>> neighbour_pairs(const std::vector<std::string>& words) {
    std::set<std::pair<std::string, std::string>> pairs;
    for (size_t i = 0; i + 1 < words.size(); ++i) pairs.emplace(words[i], words[i + 1]);
    return pairs;
}

// NaN passes through unchanged, since both comparisons with it are false.
float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

PelWordSet word_set(std::string_view text) {
    PelWordSet set;
    std::string lowered = pel_lower(text);
    for (std::string_view w : pel_split_words(lowered)) {
        std::string word(w);
        // insert copies the word and reports whether it is new, so the move afterwards is valid
        // and both containers hold the same words.
        if (set.members.insert(word).second) set.words.push_back(std::move(word));
    }
    return set;
}

// Every word of a meets every word of b, so one word can score more than once: {bill} against
// {bill, bills} sums 1.0 + 0.7 = 1.7 over a divisor of 1, and the final cap brings it to 1.0.
float word_overlap(const PelWordSet& a, const PelWordSet& b) {
    if (a.empty() || b.empty()) return 0.0f;
    float sum = 0.0f;
    for (const std::string& x : a.words) {
        for (const std::string& y : b.words) {
            if (x == y) {
                sum += 1.0f;
            } else if (x.size() > 3 && y.size() > 3 && (x.starts_with(y) || y.starts_with(x))) {
                sum += 0.7f;
            }
        }
    }
    float denom = static_cast<float>(std::max<size_t>(1, std::min(a.size(), b.size())));
    return std::min(sum / denom, 1.0f);
}

// The table is sized from the tokenizer's vocabulary, so the tokenizer comes first. The
// temperature must be set before the model moves into model_, which points to const and no longer
// allows the setter.
Pel::Pel(PelConfig config) : config_(config) {
    auto tokenizer = std::make_shared<PelTokenizer>();
    auto model = std::make_shared<PelModel>(config.dim, tokenizer->vocab_size());
    model->set_temperature(config.temperature);
    tokenizer_ = std::move(tokenizer);
    model_ = std::move(model);
}

std::vector<float> Pel::embed_text(std::string_view text) const {
    return model_->embed(tokenizer_->tokenize(text));
}

float Pel::cosine(std::string_view a, std::string_view b) const {
    std::vector<float> ea = embed_text(a);
    std::vector<float> eb = embed_text(b);
    // Both vectors come from one model and have equal length. They are already scaled to length 1,
    // so the dot product is the cosine; the clamp removes rounding drift, and a text without
    // tokens gives 0.
    size_t n = std::min(ea.size(), eb.size());
    float dot = 0.0f;
    for (size_t i = 0; i < n; ++i) dot += ea[i] * eb[i];
    return clampf(dot, -1.0f, 1.0f);
}

PelVerdict Pel::verify(std::string_view text, std::string_view claim, float threshold) const {
    auto start = Clock::now();
    float c = cosine(text, claim);
    PelWordSet a = word_set(text);
    PelWordSet b = word_set(claim);
    float o = word_overlap(a, b);

    // A negation on one side only outweighs all agreement: with default weights and c = 1, z =
    // -0.6 + 0.28 - 1.0 = -1.32, a probability of about 0.014.
    bool disagree = has_negation(a) != has_negation(b);
    float lexical = disagree ? -0.6f : (o > 0.18f ? (o - 0.15f) * config_.lexical_weight : -0.4f);
    float negation = disagree ? -1.0f : 0.0f;

    // g is the share of neighbour pairs found in both texts, relative to the smaller set. It stays
    // 1 when either side has under two content words, so a lack of order evidence never triggers
    // the penalty below.
    float g = 1.0f;
    std::vector<std::string> ct = content_words(text);
    std::vector<std::string> cc = content_words(claim);
    if (ct.size() >= 2 && cc.size() >= 2) {
        auto p = neighbour_pairs(ct);
        auto q = neighbour_pairs(cc);
        size_t common = 0;
        for (const auto& pair : p) common += q.count(pair);
        g = static_cast<float>(common) / static_cast<float>(std::max<size_t>(1, std::min(p.size(), q.size())));
    }
    PelVerdict v;
    v.latency_us = elapsed_us(start);

    // Catches the same words in another order. "the dog bites the man" and "the man bites the dog"
    // have four distinct words each and o = 1, but share no pair, so g = 0. With default weights
    // and c = 1, z = 1.02 + 0.28 - 2.0 = -0.7, about 0.10.
    float contradiction = (g < 0.4f && o > 0.8f && a.size() >= 4 && b.size() >= 4) ? -2.0f : 0.0f;
    float z = ((lexical + (c - 0.3f) * config_.semantic_weight) + negation) + contradiction;
    v.probability = logistic(z, -3.2f);
    v.threshold = threshold;
    v.margin = v.probability - threshold;
    v.accepted = v.probability >= threshold;
    return v;
}

DbResult<PelChoice> Pel::classify(std::string_view text, const std::vector<std::string_view>& candidates) const {
    if (candidates.empty()) {
        return std::unexpected(DbError::internal("Pel::classify requires at least one candidate choice"));
    }
    auto start = Clock::now();
    // The text is embedded and split once, then reused for every candidate.
    std::vector<float> et = embed_text(text);
    PelWordSet a = word_set(text);

    std::vector<float> scores;
    scores.reserve(candidates.size());
    for (std::string_view cand : candidates) {
        std::vector<float> ec = embed_text(cand);
        size_t n = std::min(et.size(), ec.size());
        float dot = 0.0f;
        for (size_t i = 0; i < n; ++i) dot += et[i] * ec[i];
        float c = clampf(dot, -1.0f, 1.0f);
        float o = word_overlap(a, word_set(cand));

        float boost = 0.0f;
        std::string lowered = pel_lower(cand);
        const KeywordRow* row = nullptr;
        // The first candidate word that is a trigger picks the row, so "billing support" uses the
        // billing keywords only. The inner break leaves just the row loop, hence the second check.
        for (std::string_view w : pel_split_words(lowered)) {
            for (const KeywordRow& r : keyword_rows()) {
                if (in_list(w, r.triggers)) {
                    row = &r;
                    break;
                }
            }
            if (row != nullptr) break;
        }
        if (row != nullptr) {
            for (std::string_view kw : row->keywords) {
                if (a.contains(kw)) boost += 0.8f;
            }
        }
        // Similarity has a fixed factor of 0.2 here, so changing semantic_weight does not affect
        // classify. For the candidate "billing", the text "refund my card payment" earns 3 * 0.8 =
        // 2.4 in boost, far more than similarity can add.
        scores.push_back((c * 0.2f + o * config_.lexical_weight) + boost);
    }

    std::vector<float> probs = model_->softmax(scores);
    PelChoice choice;
    choice.ranked.reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) choice.ranked.emplace_back(std::string(candidates[i]), probs[i]);
    // A total order even with NaN (possible only with NaN weights): NaN ranks last.
    auto rank_key = [](float p) { return std::isnan(p) ? -std::numeric_limits<float>::infinity() : p; };
    std::stable_sort(choice.ranked.begin(), choice.ranked.end(),
                     [&](const auto& x, const auto& y) { return rank_key(x.second) > rank_key(y.second); });
    choice.label = choice.ranked.front().first;
    choice.probability = choice.ranked.front().second;
    float entropy = 0.0f;
    for (float p : probs) {
        // Skipping tiny shares avoids 0 * log(0), which is NaN. Two candidates at 0.5 each give
        // about 0.693.
        if (p > 1e-9f) entropy -= p * std::log(p);
    }
    choice.entropy = entropy;
    choice.latency_us = elapsed_us(start);
    return choice;
}

DbResult<PelRoute> Pel::route(std::string_view text, const std::vector<std::string_view>& options) const {
    // Checked here as well as in classify so that the error names route.
    if (options.empty()) {
        return std::unexpected(DbError::internal("Pel::route requires at least one route option"));
    }
    auto start = Clock::now();
    auto choice = classify(text, options);
    if (!choice) return std::unexpected(choice.error());
    PelRoute r;
    for (const auto& [label, p] : choice->ranked) {
        // Compares labels, not positions, so a repeated winner is dropped too: sales, sales,
        // support with sales on top leaves only support.
        if (label != choice->label) r.alternatives.push_back(label);
    }
    r.latency_us = elapsed_us(start);
    r.route = choice->label;
    r.confidence = choice->probability;
    return r;
}

PelScore Pel::score(std::string_view text, std::string_view label) const {
    auto start = Clock::now();
    float c = cosine(text, label);
    PelWordSet a = word_set(text);
    PelWordSet l = word_set(label);
    PelScore s;
    for (const std::string& w : l.words) {
        if (a.contains(w)) s.matched.push_back(w);
    }
    // Only exact words count, without the prefix credit of word_overlap. One of two label words
    // found gives 0.5; with default weights and c = 0, z = 0.6 and the probability is about 0.89.
    // No evidence at all gives 0.5, not 0.
    float coverage = l.empty() ? 0.0f : static_cast<float>(s.matched.size()) / static_cast<float>(l.size());
    s.latency_us = elapsed_us(start);
    float z = c * config_.semantic_weight + coverage * config_.lexical_weight;
    s.probability = logistic(z, -3.5f);
    s.percent = std::min(s.probability * 100.0f, 100.0f);
    return s;
}

// Returns the hits and writes their mean similarity to support, which is left untouched on an
// error. A k of 0 is searched as 1.
DbResult<std::vector<std::pair<uint64_t, float>>> Pel::grounded_hits(std::string_view text,
                                                                     const PelExampleIndex& index, size_t k,
                                                                     float& support) const {
    std::vector<float> query = embed_text(text);
    query.resize(index.dimension(), 0.0f);  // pad with zeros or cut to the index's length
    auto found = index.search(query, std::max<size_t>(k, 1));
    if (!found) return std::unexpected(found.error());
    std::vector<std::pair<uint64_t, float>> hits;
    hits.reserve(found->size());
    float sum = 0.0f;
    for (const auto& [id, distance] : *found) {
        // Maps distance 0 to 2 linearly onto similarity 1 to 0, so 0.4 becomes 0.8.
        float sim = clampf(1.0f - 0.5f * clampf(distance, 0.0f, 2.0f), 0.0f, 1.0f);
        hits.emplace_back(id, sim);
        sum += sim;
    }
    // With no hits, support is a neutral 0.5.
    support = hits.empty() ? 0.5f : sum / static_cast<float>(hits.size());
    return hits;
}

DbResult<PelGroundedVerdict> Pel::verify_grounded(std::string_view text, std::string_view claim,
                                                  const PelExampleIndex& index, size_t k) const {
    auto start = Clock::now();
    PelVerdict plain = verify(text, claim, config_.threshold);
    PelGroundedVerdict g;
    auto hits = grounded_hits(text, index, k, g.support);
    if (!hits) return std::unexpected(hits.error());
    g.hits = std::move(*hits);
    g.latency_us = elapsed_us(start);
    // Support depends on the text alone, not on the claim. A plain 0.4 with support 0.8 becomes
    // 0.24 + 0.32 = 0.56, which turns a rejection into acceptance at the default threshold of 0.5.
    g.probability = clampf(0.6f * plain.probability + 0.4f * g.support, 0.0f, 1.0f);
    g.threshold = config_.threshold;
    g.margin = g.probability - g.threshold;
    g.accepted = g.threshold <= g.probability;
    return g;
}

DbResult<PelGroundedChoice> Pel::classify_grounded(std::string_view text,
                                                   const std::vector<std::string_view>& candidates,
                                                   const PelExampleIndex& index, size_t k) const {
    auto start = Clock::now();
    auto plain = classify(text, candidates);
    if (!plain) return std::unexpected(plain.error());
    PelGroundedChoice g;
    auto hits = grounded_hits(text, index, k, g.support);
    if (!hits) return std::unexpected(hits.error());
    g.hits = std::move(*hits);
    g.latency_us = elapsed_us(start);
    // Examples move the confidence only; label, ranking and entropy stay those of classify, so
    // confidence can differ from the top ranked value. A plain 0.9 with support 0.5 gives 0.585 +
    // 0.175 = 0.76.
    g.confidence = clampf(0.65f * plain->probability + 0.35f * g.support, 0.0f, 1.0f);
    g.label = std::move(plain->label);
    g.ranked = std::move(plain->ranked);
    g.entropy = plain->entropy;
    return g;
}

}  // namespace pelmora
