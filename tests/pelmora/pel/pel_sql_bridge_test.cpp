/*
 * Checks the functions that take SQL-style string arguments and answer through one shared engine.
 * An option list is parsed from text first, then the text is classified, routed, scored or
 * verified. Empty lists turn into fallback labels instead of errors, and the grounded forms are
 * held to the same answers as the plain ones. The last test covers first use of the shared engine
 * from several threads.
 */
#include "pelmora/pel/pel_sql_bridge.h"

#include <gtest/gtest.h>

#include <thread>

namespace pelmora {
namespace {

using Items = std::vector<std::string>;

TEST(PelSqlBridge, ParseBracketList) {
    const Items three{"billing", "tech support", "sales"};
    EXPECT_EQ(parse_bracket_list("[billing, 'tech support', 'sales']"), three);
    EXPECT_EQ(parse_bracket_list("billing, tech support, sales"), three);
    EXPECT_EQ(parse_bracket_list("[ billing ,, tech support , sales ]"), three);
    // Quotes and brackets around a single item are removed as well, even when the list as a whole
    // is not bracketed.
    EXPECT_EQ(parse_bracket_list("  \"a\" , [b] "), (Items{"a", "b"}));
    EXPECT_EQ(parse_bracket_list("['a,b']"), (Items{"a", "b"}));  // quotes do not protect commas
    EXPECT_TRUE(parse_bracket_list("[]").empty());
    EXPECT_TRUE(parse_bracket_list("").empty());
    EXPECT_TRUE(parse_bracket_list(" , ,").empty());
    // A lone opening bracket is an empty list, not an item named "[".
    EXPECT_EQ(parse_bracket_list("["), (Items{}));
}

TEST(PelSqlBridge, Fallbacks) {
    // The engine's own classify and route return an error for an empty list; these wrappers answer
    // "unknown" and "default" so that a query still gets a value.
    EXPECT_EQ(pel_classify_sql("x", "[]").value(), "unknown");
    EXPECT_EQ(pel_classify_sql("x", "").value(), "unknown");
    EXPECT_EQ(pel_route_sql("x", "[]").value(), "default");
    EXPECT_EQ(pel_classify_grounded_sql("x", "", "default", 3).value(), "unknown");
    EXPECT_EQ(pel_classify_sql("whatever", "[lonely]").value(), "lonely");
}

TEST(PelSqlBridge, DecisionsThroughTheDefaultEngine) {
    const char* text = "My card was charged twice for the subscription";
    EXPECT_EQ(pel_classify_sql(text, "[billing, technical, sales]").value(), "billing");
    EXPECT_EQ(pel_route_sql(text, "[billing, technical, sales]").value(), "billing");
    EXPECT_EQ(pel_classify_sql(text, "[a, b]").value(), pel_classify_sql(text, "a, b").value());
    float same = pel_score_sql("quarterly revenue report", "quarterly revenue report").value();
    EXPECT_NEAR(same, 0.996, 5e-4);
    float other = pel_score_sql(text, "weather").value();
    EXPECT_GE(other, 0.0f);
    EXPECT_LE(other, 1.0f);
}

TEST(PelSqlBridge, GroundedFormsMatchPlainForms) {
    // No model is found under this name, so the grounded calls below have no examples to draw on
    // and must agree with the plain engine. The neighbour count of 7 then has no effect.
    EXPECT_EQ(grounded_model_lookup("AnyModel"), nullptr);
    const Pel& engine = pel_default_engine();
    for (auto [text, claim] : {std::pair{"The refund was approved yesterday", "The refund was approved yesterday"},
                               std::pair{"The refund was approved yesterday", "The refund was not approved"}}) {
        // The expected value uses the engine's configured threshold, so this keeps holding if that
        // default changes.
        EXPECT_EQ(pel_verify_grounded_sql(text, claim, "AnyModel", 7).value(),
                  engine.verify(text, claim, engine.config().threshold).accepted);
    }
    const char* text = "Server outage caused database downtime";
    EXPECT_EQ(pel_classify_grounded_sql(text, "[infrastructure, sales]", "default", 3).value(),
              pel_classify_sql(text, "[infrastructure, sales]").value());
}

TEST(PelSqlBridge, DefaultEngineIsSharedAcrossThreads) {
    const Pel* seen[4] = {};
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so the array needs no lock, and the joins below finish
    // before any slot is read.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &pel_default_engine(); });
    for (auto& t : threads) t.join();
    for (const Pel* p : seen) EXPECT_EQ(p, &pel_default_engine());
    EXPECT_FLOAT_EQ(pel_default_engine().config().threshold, 0.5f);
    // A bare PelModel starts at 0.85, so 0.7 shows that the engine sets its own temperature.
    EXPECT_FLOAT_EQ(pel_default_engine().model().temperature(), 0.7f);
}

}  // namespace
}  // namespace pelmora
