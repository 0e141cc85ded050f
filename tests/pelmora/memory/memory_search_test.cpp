/*
 * Exercises ranked search, the vector channel and recall on a MemoryIndex held in memory. Each
 * test builds its own indexes through doc and add, keeps the returned ids, then compares hits,
 * scores and counters with values worked out by hand. Time is passed in as an argument, so expiry,
 * recency and access stamps are repeatable. Successful searches and recalls write access counts
 * back into the index, so the order of calls within a test matters.
 */
#include "pelmora/memory/memory_search.h"

#include <bit>
#include <cmath>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "pelmora/memory/memory_index.h"
#include "tests/pelmora/memory/memory_index_checker.h"

namespace pelmora {
namespace {

// A fixed clock in seconds. Tests move away from it by exact offsets to reach an expiry or
// half-life boundary.
constexpr uint64_t kNow = 1'700'000'000;

// Namespace, session, embedding model and expiry keep their defaults, so a test sets just the
// field it is about. The equal importance keeps that signal from separating two documents by
// accident.
MemoryDocument doc(std::string content, std::optional<std::vector<float>> vector = std::nullopt,
                   std::vector<std::string> tags = {}) {
    MemoryDocument d;
    d.content = std::move(content);
    d.vector = std::move(vector);
    d.tags = std::move(tags);
    d.importance = 0.5f;
    return d;
}

// A failed upsert is recorded without stopping the test, and 0 is returned in place of an id.
uint64_t add(MemoryIndex& ix, MemoryDocument d, uint64_t now = kNow) {
    auto id = ix.upsert(d, false, now);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
}

// The two channel weights add up to 1, which lets expected scores be read as fractions of a
// perfect hit. Recency and importance weights keep their defaults.
MemorySearchRequest studio_request(std::optional<std::string> text, std::optional<std::vector<float>> embedding) {
    MemorySearchRequest r;
    r.query_text = std::move(text);
    r.query_embedding = std::move(embedding);
    r.rrf_constant = 20;
    r.vector_weight = 0.45f;
    r.text_weight = 0.55f;
    r.limit = 10;
    r.candidate_limit = 32;
    return r;
}

std::vector<uint64_t> hit_ids(const MemorySearchResult& r) {
    std::vector<uint64_t> ids;
    for (const auto& h : r.hits) ids.push_back(h.entry.id);
    return ids;
}

TEST(MemoryRrf, TheStudioExampleScores) {
    // Ids in rank order, best first. With ranks counted from 1 and a constant of 20, id 7 gets
    // 0.55/21 from the first list and 0.45/21 from the second, about 0.0476 in total.
    const uint64_t a[] = {7, 3}, b[] = {7, 1, 2, 4, 5};
    const RankedList lists[] = {{a, 0.55f}, {b, 0.45f}};
    const auto fused = rrf_fuse(lists, 20.0f, 64);
    ASSERT_EQ(fused.front().first, 7u);
    EXPECT_EQ(fused.front().second, 0.55f / 21.0f + 0.45f / 21.0f);
    // Through the whole search: first in both lists, first lexically only, fifth in the
    // vector list only.
    MemoryIndex ix;
    // The only memory containing "keeper", and its vector equals the query's, so it leads both
    // channels.
    const uint64_t both = add(ix, doc("lighthouse keeper", std::vector<float>{1, 0, 0}));
    const uint64_t lexical = add(ix, doc("lighthouse lighthouse lighthouse", std::vector<float>{-1, 0, 0}));
    // Cosines to the query are about 0.981, 0.928 and 0.857. They fill vector ranks 2 to 4 and
    // push the next memory, at 0.707, to rank 5.
    for (int i = 0; i < 3; ++i) add(ix, doc("tide", std::vector<float>{1, 0.2f * float(i + 1), 0}));
    const uint64_t fifth = add(ix, doc("harbour", std::vector<float>{1, 1, 0}));
    auto r = ix.search(studio_request("keeper", std::vector<float>{1, 0, 0}), kNow);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->hits.front().entry.id, both);
    // Search scales the fused sum so that first place in both channels is about 1. The bits are
    // compared because rounding lands one float step below 1, and a reordering of the arithmetic
    // could change that.
    EXPECT_EQ(std::bit_cast<uint32_t>(r->hits.front().score), std::bit_cast<uint32_t>(0.99999994f));
    // The fifth vector candidate, absent from the lexical list: 0.45 x 21/25.
    ASSERT_GE(r->hits.size(), 5u);
    EXPECT_EQ(r->hits[4].entry.id, fifth);
    EXPECT_NEAR(r->hits[4].score, 0.378f, 1e-6);
    // This embedding is at right angles to the stored vectors, so no memory earns a vector rank.
    // The winner repeats the word three times and keeps the text weight alone, 0.55.
    auto l = ix.search(studio_request("lighthouse", std::vector<float>{0, 0, 1}), kNow);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->hits.front().entry.id, lexical);
    EXPECT_NEAR(l->hits.front().score, 0.55f, 1e-6);
}

// The six refusals of a request, each at its limit and one past it.
TEST(MemorySearchValidation, SixMessagesAtTheirLimits) {
    // Blank text counts as no text: 70,000 spaces without an embedding give this message, not the
    // length one.
    const std::string supply = "Supply query text or an embedding";
    // Length is measured before blanks are discounted, so 65,537 spaces are refused once an
    // embedding makes the request otherwise answerable.
    const std::string too_long = "Memory query exceeds 65536 bytes";
    // A candidate_limit of 0 is refused even when limit is 0 too, while limit 0 with one candidate
    // passes. The default configured maximum is 4096.
    const std::string limits = "Require limit <= candidate_limit <= configured max_candidates";
    const std::string embedding = "Invalid query embedding";
    // A positive weight on an unused channel does not help: a text-only request with vector_weight
    // 1 and text_weight 0 is refused. Weights may reach 1,000,000.
    const std::string weights = "Memory ranking requires finite nonnegative weights and a positive query-channel weight";
    // The constant must lie between 1 and 1,000,000, and the minimum score between 0 and 1; 1 is
    // accepted for both.
    const std::string rrf = "Invalid RRF constant or minimum score";
    using Edit = std::function<void(MemorySearchRequest&)>;
    // Each edit is applied to an otherwise valid text request, so one rule is broken at a time. An
    // empty message marks a request that must be accepted.
    const std::pair<Edit, std::string> cases[] = {
        {[](auto& r) { r.query_text.reset(); }, supply},
        {[](auto& r) { r.query_text = std::string(70'000, ' '); }, supply},
        {[](auto& r) { r.query_text = std::string(65'536, 'a'); }, ""},
        {[](auto& r) { r.query_text = std::string(65'537, 'a'); }, too_long},
        {[](auto& r) { r.query_text = std::string(65'537, ' '), r.query_embedding = std::vector<float>{1}; }, too_long},
        {[](auto& r) { r.limit = 0, r.candidate_limit = 0; }, limits},
        {[](auto& r) { r.limit = 0, r.candidate_limit = 1; }, ""},
        {[](auto& r) { r.limit = 5, r.candidate_limit = 4; }, limits},
        {[](auto& r) { r.candidate_limit = 4096; }, ""},
        {[](auto& r) { r.candidate_limit = 4097; }, limits},
        {[](auto& r) { r.query_embedding = std::vector<float>{}; }, embedding},
        {[](auto& r) { r.query_embedding = std::vector<float>(4097, 1.0f); }, embedding},
        {[](auto& r) { r.query_embedding = std::vector<float>{1, NAN}; }, embedding},
        {[](auto& r) { r.vector_weight = 1, r.text_weight = 0; }, weights},
        {[](auto& r) { r.vector_weight = -0.1f; }, weights},
        {[](auto& r) { r.recency_weight = 1'000'001.0f; }, weights},
        {[](auto& r) { r.importance_weight = INFINITY; }, weights},
        {[](auto& r) { r.text_weight = 1'000'000.0f; }, ""},
        {[](auto& r) { r.rrf_constant = 0.5f; }, rrf},
        {[](auto& r) { r.rrf_constant = 1'000'001.0f; }, rrf},
        {[](auto& r) { r.min_score = -0.1f; }, rrf},
        {[](auto& r) { r.min_score = 1.1f; }, rrf},
        {[](auto& r) { r.rrf_constant = 1.0f, r.min_score = 1.0f; }, ""},
    };
    MemoryIndex ix;
    add(ix, doc("alpha beta"));
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Built afresh for each case so that one edit cannot leak into the next.
        MemorySearchRequest r = studio_request("alpha", std::nullopt);
        r.limit = 1;
        cases[i].first(r);
        auto got = ix.search(r, kNow);
        EXPECT_EQ(got ? "" : got.error().text(), cases[i].second) << "case " << i;
        if (!got) {
            EXPECT_EQ(got.error().kind(), DbError::Kind::Constraint);
        }
    }
    // limit 0 answers nothing and records no access.
    MemoryIndex quiet;
    const uint64_t q = add(quiet, doc("alpha"));
    MemorySearchRequest zero = studio_request("alpha", std::nullopt);
    zero.limit = 0;
    zero.candidate_limit = 1;
    auto none = quiet.search(zero, kNow);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->hits.empty());
    // Read from the stored entry, since there is no hit to carry the count.
    EXPECT_EQ(quiet.entries.at(q).access_count, 0u);
}

TEST(MemorySearchFilters, KeysComeFromTheKeyIndex) {
    MemoryIndex ix;
    // A null argument leaves that field unset, which is different from storing an empty name.
    auto with = [](MemoryDocument d, const char* ns, const char* session) {
        if (ns) d.namespace_name = ns;
        if (session) d.session_id = session;
        return d;
    };
    const uint64_t a = add(ix, with(doc("river note", std::nullopt, {"alpha"}), "Team", "s1"));
    const uint64_t b = add(ix, with(doc("river note", std::nullopt, {"BETA"}), "team", "s2"));
    const uint64_t c = add(ix, with(doc("river note", std::nullopt, {"gamma"}), "other", "s1"));
    const uint64_t d = add(ix, doc("river note", std::nullopt, {"beta"}));
    // Ids are sorted because these checks are about membership; the four memories share the same
    // text, so rank says nothing here.
    auto run = [&](std::function<void(MemorySearchRequest&)> edit) {
        MemorySearchRequest r = studio_request("river", std::nullopt);
        edit(r);
        auto got = ix.search(r, kNow);
        EXPECT_TRUE(got);
        auto ids = got ? hit_ids(*got) : std::vector<uint64_t>{};
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    EXPECT_EQ(run([](auto&) {}), (std::vector<uint64_t>{a, b, c, d}));
    // Namespaces compare without regard to case, so "Team" and "team" are one namespace.
    EXPECT_EQ(run([](auto& r) { r.namespace_name = "TEAM"; }), (std::vector<uint64_t>{a, b}));
    EXPECT_EQ(run([](auto& r) { r.session_id = "s1"; }), (std::vector<uint64_t>{a, c}));
    // Session ids, unlike namespaces and tags, are case-sensitive.
    EXPECT_EQ(run([](auto& r) { r.session_id = "S1"; }), std::vector<uint64_t>{});
    // One matching tag is enough, in either case: "Alpha" brings a, "beta" brings b and d.
    EXPECT_EQ(run([](auto& r) { r.tags = {"Alpha", "beta"}; }), (std::vector<uint64_t>{a, b, d}));
    // Different kinds of filter must hold together, so d, which has no namespace, drops out.
    EXPECT_EQ(run([](auto& r) { r.tags = {"Alpha", "beta"}, r.namespace_name = "team"; }), (std::vector<uint64_t>{a, b}));
    EXPECT_EQ(run([](auto& r) { r.tags = {"beta"}, r.namespace_name = "team", r.session_id = "s2"; }),
              std::vector<uint64_t>{b});
    EXPECT_EQ(run([](auto& r) { r.namespace_name = "nobody"; }), std::vector<uint64_t>{});
    EXPECT_EQ(run([](auto& r) { r.tags = {"unknown", "missing"}; }), std::vector<uint64_t>{});
}

TEST(MemorySearch, ExpiryRepeatsAccessesAndOtherModels) {
    MemoryIndex ix;
    MemoryDocument expiring = doc("storm warning", std::vector<float>{1, 0});
    // Expiry is inclusive: a memory whose expiry equals the current time is already gone.
    expiring.expires_at = kNow;
    const uint64_t gone = add(ix, expiring);
    MemoryDocument other = doc("storm report", std::vector<float>{1, 0});
    // A vector under another model lies outside the space this request searches. The memory can
    // still be found by its text, with a similarity of 0 despite an identical vector.
    other.embedding_model = "other";
    const uint64_t modelled = add(ix, other);
    const uint64_t plain = add(ix, doc("storm storm calm", std::vector<float>{1, 0.1f}));
    MemorySearchRequest r = studio_request("storm", std::vector<float>{1, 0});
    auto first = ix.search(r, kNow);
    ASSERT_TRUE(first);
    const auto ids = hit_ids(*first);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), gone), 0);
    ASSERT_EQ(ids.size(), 2u);
    for (const auto& h : first->hits) {
        if (h.entry.id == modelled) {
            EXPECT_EQ(h.vector_similarity, 0.0f);
        }
        if (h.entry.id == plain) {
            EXPECT_GT(h.vector_similarity, 0.99f);
        }
        // Hits are returned with the current access already counted.
        EXPECT_EQ(h.entry.access_count, 1u);
    }
    EXPECT_EQ(first->vector_spaces_searched, 1u);
    // The expired memory also contains "storm" but is left out of the candidate count.
    EXPECT_EQ(first->lexical_candidates, 2u);
    auto second = ix.search(r, kNow + 5);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->hits.front().entry.access_count, 2u);
    EXPECT_EQ(second->hits.front().entry.last_accessed, kNow + 5);
    EXPECT_EQ(ix.entries.at(second->hits.front().entry.id).access_count, 2u);

    // A repeated query word counts once.
    auto once = ix.search(studio_request("calm", std::nullopt), kNow);
    auto twice = ix.search(studio_request("calm calm", std::nullopt), kNow);
    ASSERT_TRUE(once && twice);
    EXPECT_EQ(once->hits.front().lexical_score, twice->hits.front().lexical_score);
}

TEST(MemoryVectorChannel, SpacesDimensionsAndDirections) {
    MemoryIndex ix;
    // Fixes the space of model "m" at 128 dimensions, which the 256-dimension query below must not
    // match.
    MemoryDocument m = doc("modelled", std::vector<float>(128, 0.1f));
    m.embedding_model = "m";
    add(ix, m);
    const uint64_t opposite = add(ix, doc("opposite text", std::vector<float>{-1, 0, 0}));
    const uint64_t along = add(ix, doc("along text", std::vector<float>{1, 0.1f, 0}));
    MemorySearchRequest r = studio_request(std::nullopt, std::vector<float>(256, 0.1f));
    r.embedding_model = "m";
    auto mismatch = ix.search(r, kNow);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(), "Vector dimension mismatch: expected 128 dimensions, got 256");

    // No three-dimension vector can be compared with this four-dimension query, yet the search
    // succeeds: no space is searched and the text channel finds the two memories containing
    // "text".
    MemorySearchRequest missing = studio_request("text", std::vector<float>{1, 0, 0, 0});
    auto lexical_only = ix.search(missing, kNow);
    ASSERT_TRUE(lexical_only);
    EXPECT_EQ(lexical_only->vector_spaces_searched, 0u);
    EXPECT_EQ(lexical_only->hits.size(), 2u);

    // The graph and the exact scan must obey the same rules about which vectors qualify.
    for (bool exact : {false, true}) {
        MemorySearchRequest q = studio_request(std::nullopt, std::vector<float>{1, 0, 0});
        q.exact_vector_scan = exact;
        auto got = ix.search(q, kNow);
        ASSERT_TRUE(got);
        EXPECT_EQ(hit_ids(*got), std::vector<uint64_t>{along}) << exact;  // cosine -1 is never a candidate
        // A zero vector has no direction, so it yields no hits, though its space still counts as
        // searched.
        q.query_embedding = std::vector<float>{0, 0, 0};
        auto zero = ix.search(q, kNow);
        ASSERT_TRUE(zero);
        EXPECT_TRUE(zero->hits.empty());
        EXPECT_EQ(zero->vector_spaces_searched, 1u);
    }
    (void)opposite;
}

// On a space far larger than the beam, a three-memory filter is evaluated exactly, and the
// unfiltered graph search agrees with the exact scan.
TEST(MemoryVectorChannel, SmallFiltersAreExactAndTheGraphMatchesTheScan) {
    MemoryIndex ix;
    std::mt19937 rng(5);
    std::normal_distribution<float> g;
    MemoryIdSet tagged;
    for (int i = 0; i < 600; ++i) {
        std::vector<float> v(8);
        for (auto& x : v) x = g(rng);
        // True for i = 7, 207 and 407, giving the three memories of the filter.
        const bool rare = i % 200 == 7;
        const uint64_t id = add(ix, doc("entry", v, rare ? std::vector<std::string>{"rare"} : std::vector<std::string>{}));
        if (rare) tagged.insert(id);
    }
    // The channel is called directly below, without a search around it, so the spaces are
    // refreshed first.
    ASSERT_TRUE(ix.refresh_spaces());
    std::vector<float> q(8);
    for (auto& x : q) x = g(rng);
    // The filtered run asks for two of the three tagged memories, so the cut is tested as well;
    // the null filter admits all 600.
    for (const auto& [filter, limit] : {std::pair<const MemoryIdSet*, uint64_t>{&tagged, 2}, {nullptr, 20}}) {
        MemorySearchRequest r = studio_request(std::nullopt, q);
        r.candidate_limit = limit;
        auto graph = ix.vector_channel(r, filter, kNow);
        // Only this flag differs between the two calls, so a mismatch points to the graph path.
        r.exact_vector_scan = true;
        auto scan = ix.vector_channel(r, filter, kNow);
        ASSERT_TRUE(graph && scan);
        ASSERT_EQ(graph->hits.size(), scan->hits.size());
        ASSERT_FALSE(graph->hits.empty());
        for (size_t i = 0; i < graph->hits.size(); ++i) {
            EXPECT_EQ(graph->hits[i].first, scan->hits[i].first) << i;
            EXPECT_NEAR(graph->hits[i].second, scan->hits[i].second, 1e-5) << i;
            if (filter) {
                EXPECT_TRUE(tagged.contains(graph->hits[i].first));
            }
        }
    }
    EXPECT_EQ(test::check_memory_index(ix), "");
}

TEST(MemoryRecall, WeightsHalfLifeFiltersAndAssociations) {
    MemoryIndex ix;
    const std::vector<float> q{1, 0};
    MemoryDocument best = doc("keeper of the light", q);
    best.importance = 1.0f;
    const uint64_t now_id = add(ix, best, kNow);
    // The same memory 30 days older. Its recency halves to 0.5 and its score falls by 0.05, so
    // recency carries a tenth of the default weighting.
    const uint64_t old_id = add(ix, best, kNow - 2'592'000);
    // Shares no word with the query and points the opposite way, so neither channel makes it
    // eligible, however recent it is.
    const uint64_t unrelated = add(ix, doc("nothing shared here", std::vector<float>{-1, 0}));
    auto hits = ix.recall(std::string("keeper"), q, 10, RecallOptions{}, kNow);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].entry.id, now_id);
    EXPECT_NEAR(hits[0].score, 1.0f, 1e-6);
    EXPECT_EQ(hits[1].entry.id, old_id);
    EXPECT_NEAR(hits[1].score, 0.95f, 1e-6);
    EXPECT_NEAR(hits[1].recency, 0.5f, 1e-6);
    EXPECT_EQ(hits[0].entry.access_count, 1u);
    EXPECT_EQ(hits[0].entry.last_accessed, kNow);
    EXPECT_TRUE(ix.recall(std::string("keeper"), q, 0, RecallOptions{}, kNow).empty());
    // The recall with limit 0 recorded no access.
    EXPECT_EQ(ix.entries.at(now_id).access_count, 1u);
    // Neither query: every memory is eligible, by recency and importance.
    auto all = ix.recall(std::nullopt, std::nullopt, 10, RecallOptions{}, kNow);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all.front().entry.id, now_id);
    // Only the leader is pinned; the order of the other two is left open.
    EXPECT_NE(all.back().entry.id, now_id);
    (void)unrelated;

    MemoryIndex owners;
    auto owned = [](const char* ns, const char* session) {
        MemoryDocument d = doc("team note", std::nullopt, {"Tag"});
        d.namespace_name = ns;
        d.session_id = session;
        return d;
    };
    // The one match: namespace and tag ignore case, "Teams" is a different name rather than a
    // prefix match, and session "S1" is not "s1".
    const uint64_t upper = add(owners, owned("TEAM", "s1"));
    add(owners, owned("Teams", "s1"));
    add(owners, owned("Team", "S1"));
    RecallOptions o;
    o.namespace_name = "Team";
    o.session_id = "s1";
    o.tags = {"tAG"};
    auto scoped = owners.recall(std::string("note"), std::nullopt, 10, o, kNow);
    ASSERT_EQ(scoped.size(), 1u);
    EXPECT_EQ(scoped[0].entry.id, upper);

    // Associations: children of the best two direct results at 0.85 of their parent's
    // score, a direct result never twice, an expired child never, the list cut to the
    // limit afterwards. Only the two "beacon" memories are direct results.
    MemoryIndex assoc;
    RecallOptions plain;
    // With importance as the only weight, a direct result scores exactly its importance. The text
    // still decides which memories are eligible, even at weight 0.
    plain.vector_weight = plain.text_weight = plain.recency_weight = 0;
    plain.importance_weight = 1;
    plain.expand_associations = 1;
    auto with_importance = [&](const char* content, float importance, uint64_t expires = 0) {
        MemoryDocument d = doc(content);
        d.importance = importance;
        if (expires) d.expires_at = expires;
        return add(assoc, d);
    };
    // The children have almost no importance of their own, so a high score for them can only come
    // from their parent.
    const uint64_t p1 = with_importance("beacon", 0.8f), p2 = with_importance("beacon", 0.6f),
                   c1 = with_importance("other", 0.0f), c2 = with_importance("other", 0.1f),
                   dead = with_importance("other", 0.0f, kNow - 1);
    // Links are written straight into the stored entries. p2 is listed although it is a direct
    // result, to show that it is not returned twice.
    assoc.entries.at(p1).associations = {p2, c1, dead};
    assoc.entries.at(p2).associations = {c2};
    // The child c1 scores 0.85 x 0.8 = 0.68 and so displaces the direct result p2, at 0.6, from
    // the two places.
    auto expanded = assoc.recall(std::string("beacon"), std::nullopt, 2, plain, kNow);
    ASSERT_EQ(expanded.size(), 2u);
    EXPECT_EQ(expanded[0].entry.id, p1);
    EXPECT_EQ(expanded[1].entry.id, c1);
    EXPECT_TRUE(expanded[1].via_association);
    EXPECT_NEAR(expanded[1].score, 0.68f, 1e-6);
    // With room for all, the scores run 0.8, 0.68, 0.6 and 0.85 x 0.6 = 0.51, mixing children with
    // direct results.
    auto wide = assoc.recall(std::string("beacon"), std::nullopt, 10, plain, kNow);
    std::vector<std::pair<uint64_t, bool>> order;
    for (const auto& h : wide) order.emplace_back(h.entry.id, h.via_association);
    EXPECT_EQ(order, (std::vector<std::pair<uint64_t, bool>>{{p1, false}, {c1, true}, {p2, false}, {c2, true}}));
    ASSERT_EQ(wide.size(), 4u);
    EXPECT_NEAR(wide[3].score, 0.51f, 1e-6);
}

}  // namespace
}  // namespace pelmora
