/*
 * Checks the two functions that pick out, one call at a time, the edges and nodes differing from
 * what is stored. Each call moves the caller's span past the item it returns, so repeating the
 * call walks the list in order until it yields nothing.
 */
#include "pelmora/model_statements/graph_changes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace pelmora {
namespace {

TEST(GraphChanges, NewEdgesAndChangedNodesInEnumerationOrder) {
    const Edge e1{1, 1, 2, "KNOWS", 1.0f, "{}"}, e2{2, 2, 3, "KNOWS", 1.0f, "{}"}, e3{3, 3, 1, "LIKES", 0.5f, "{}"};
    const std::vector<const Edge*> edges{&e1, &e2, &e3};
    std::span<const Edge* const> rest(edges);
    const std::unordered_set<uint64_t> existing{2};
    EXPECT_EQ(next_new_edge(rest, existing), e1);
    // Edge 2 is passed over because its id already exists.
    EXPECT_EQ(next_new_edge(rest, existing), e3);
    EXPECT_EQ(next_new_edge(rest, existing), std::nullopt);

    const float nan = std::nanf("");
    const Node same{1, "A", "{}", std::vector<float>{1, 2}};
    const Node relabelled{2, "B2", "{}", std::nullopt};
    const Node fresh{3, "C", "{}", std::nullopt};
    const Node nan_vector{4, "D", "{}", std::vector<float>{nan}};
    const Node lost_vector{5, "E", "{}", std::nullopt};
    const Node unchanged_plain{6, "F", "{\"k\":1}", std::nullopt};
    const std::unordered_map<uint64_t, Node> stored{
        {1, same},
        {2, Node{2, "B", "{}", std::nullopt}},
        {4, Node{4, "D", "{}", std::vector<float>{nan}}},  // NaN never equals itself
        {5, Node{5, "E", "{}", std::vector<float>{0}}},
        {6, unchanged_plain},
    };
    const std::vector<const Node*> nodes{&same, &relabelled, &fresh, &nan_vector, &lost_vector, &unchanged_plain};
    std::span<const Node* const> left(nodes);
    std::vector<uint64_t> written;
    while (auto n = next_changed_node(left, stored)) written.push_back(n->id);
    // Node 2 changed its label, 3 is not stored, 4 holds a NaN and 5 lost its vector; 1 and 6 are
    // equal to their stored forms.
    EXPECT_EQ(written, (std::vector<uint64_t>{2, 3, 4, 5}));
}

}  // namespace
}  // namespace pelmora
