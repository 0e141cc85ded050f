// Random operations against std::map, for several page sizes and payload sizes around the
// local limit and the overflow chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <unordered_set>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/btree_edit.h"
#include "tests/pelmora/btree/btree_fixture.h"

namespace pelmora {
namespace {

using testing::bytes_of;
using testing::TreeDb;

using Model = std::map<uint64_t, Bytes>;

// Pages reached from the root: tree pages and overflow pages of live cells.
void count_pages(TreeDb& db, uint32_t page, size_t& tree, size_t& overflow, int depth = 0) {
    ASSERT_LT(depth, 64);
    ++tree;
    auto img = db.page(page);
    auto view = as_u8(std::span<const std::byte>(img));
    auto h = *read_page_header(view, page);
    if (h.kind == 1) {
        for (size_t i = 0; i < h.cell_count; ++i) count_pages(db, read_interior_cell(view, page, i)->child_page, tree, overflow, depth + 1);
        count_pages(db, *h.right_child, tree, overflow, depth + 1);
        return;
    }
    for (size_t i = 0; i < h.cell_count; ++i) {
        auto c = *read_leaf_cell(view, page, i);
        for (uint32_t p = c.overflow_page.value_or(0); p != 0; p = load_u32(db.page(p).data())) ++overflow;
    }
}

std::vector<std::pair<uint64_t, Bytes>> scan(TreeDb& db, std::optional<uint64_t> lo, std::optional<uint64_t> hi,
                                             bool desc) {
    std::vector<std::pair<uint64_t, Bytes>> out;
    auto r = btree_scan_range(*db.pager, db.root, lo, hi, desc, [&](uint64_t k, std::span<const uint8_t> p) -> DbResult<bool> {
        out.emplace_back(k, Bytes(p.begin(), p.end()));
        return true;
    });
    EXPECT_TRUE(r) << r.error().message();
    return out;
}

std::vector<std::pair<uint64_t, Bytes>> model_range(const Model& m, std::optional<uint64_t> lo,
                                                    std::optional<uint64_t> hi, bool desc) {
    std::vector<std::pair<uint64_t, Bytes>> out;
    uint64_t l = lo.value_or(0), h = hi.value_or(UINT64_MAX);
    if (l <= h)
        for (auto it = m.lower_bound(l); it != m.end() && it->first <= h; ++it) out.emplace_back(*it);
    if (desc) std::reverse(out.begin(), out.end());
    return out;
}

// Keeps, removes or replaces each visited cell by a seeded choice; now and then its stored
// hook inserts a key below the one just edited, changing the tree under the walk.
struct RandomEditor : RangeEditor {
    std::mt19937_64& rng;
    std::function<Bytes(uint32_t)> payload;
    Pager& pager;
    uint32_t root;
    Model& model;
    std::vector<uint64_t> visited;
    Bytes next;

    RandomEditor(std::mt19937_64& r, std::function<Bytes(uint32_t)> p, Pager& pg, uint32_t rt, Model& m)
        : rng(r), payload(std::move(p)), pager(pg), root(rt), model(m) {}

    DbResult<CellEdit> visit(uint64_t key, std::span<const uint8_t> got) override {
        visited.push_back(key);
        EXPECT_EQ(Bytes(got.begin(), got.end()), model.at(key)) << key;
        switch (rng() % 3) {
            case 0: return CellEdit::keep();
            case 1: model.erase(key); return CellEdit::remove();
            default:
                next = payload(static_cast<uint32_t>(key));
                model[key] = next;
                return CellEdit::replace(next);
        }
    }
    DbResult<bool> stored(uint64_t key, CellEdit::Kind) override {
        if (key == 0 || rng() % 8 != 0) return false;
        const uint64_t below = key - 1 - rng() % std::min<uint64_t>(key, 5);
        Bytes p = payload(static_cast<uint32_t>(below));
        if (auto r = btree_insert(pager, root, below, p); !r) return std::unexpected(r.error());
        model[below] = std::move(p);
        return true;
    }
};

struct ModelCase {
    uint16_t page_size;
    bool catalog_root;
    int ops;
};

// The case's name, which ctest takes for the test's (the bytes gtest would print otherwise
// include the struct's padding).
void PrintTo(const ModelCase& c, std::ostream* os) { *os << "ps" << c.page_size << (c.catalog_root ? "_page1" : ""); }

class BTreeModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(BTreeModel, MatchesMap) {
    const auto c = GetParam();
    TreeDb db(c.page_size, c.catalog_root);
    uint32_t root = db.root;
    size_t m = max_local_payload(c.page_size), chunk = c.page_size - 46;
    std::vector<size_t> sizes = {0, 1, 7, 60, m / 2, m - 1, m, m + 1, m + chunk - 1, m + chunk, m + chunk + 1, m + 2 * chunk, m + 3 * chunk + 5};
    // scripts/stress_btree raises the operation count and varies the seed.
    const char* scale_env = std::getenv("HALVOREN_BTREE_MODEL_SCALE");
    const char* seed_env = std::getenv("HALVOREN_BTREE_MODEL_SEED");
    int scale = scale_env ? std::max(1, std::atoi(scale_env)) : 1;
    uint64_t seed = seed_env ? std::strtoull(seed_env, nullptr, 10) : 0;
    const int ops = c.ops * scale;
    std::mt19937_64 rng(c.page_size * 7919 + c.catalog_root + seed * 1000003);
    // A small key space gives replacements; the edges and the sign bit give ordering cases.
    std::vector<uint64_t> specials = {0, 1, (uint64_t{1} << 63) - 1, uint64_t{1} << 63, UINT64_MAX - 1, UINT64_MAX,
                                      uint64_t{1} << 56, (uint64_t{1} << 56) - 1};
    auto random_key = [&]() -> uint64_t {
        switch (rng() % 8) {
            case 0: return specials[rng() % specials.size()];
            case 1: return static_cast<uint64_t>(-static_cast<int64_t>(rng() % 400));
            default: return rng() % 600;
        }
    };
    auto random_payload = [&](uint32_t seed) {
        size_t n = rng() % 3 == 0 ? rng() % (m + 2 * chunk) : sizes[rng() % sizes.size()];
        // Mostly small rows, so trees grow several levels deep.
        if (rng() % 2 == 0) n = rng() % 40;
        return bytes_of(n, seed);
    };

    Model model;
    ASSERT_TRUE(db.pager->begin_transaction());
    for (int op = 0; op < ops; ++op) {
        if (op % 200 == 199) {
            ASSERT_TRUE(db.pager->commit());
            ASSERT_TRUE(db.pager->begin_transaction());
        }
        uint64_t key = random_key();
        int what = static_cast<int>(rng() % 100);
        if (what < 35) {
            Bytes p = random_payload(static_cast<uint32_t>(op));
            auto r = btree_insert(*db.pager, root, key, p);
            ASSERT_TRUE(r) << r.error().message() << " op " << op;
            model[key] = std::move(p);
        } else if (what < 50) {
            // A new key goes in; a present one is refused with no page touched.
            Bytes p = random_payload(static_cast<uint32_t>(op));
            const size_t dirty = db.pager->transaction()->dirty.size(), unsaved = db.pager->unsaved_page_count();
            auto r = btree_insert_new(*db.pager, root, key, p);
            ASSERT_TRUE(r) << r.error().message() << " op " << op;
            ASSERT_EQ(*r, !model.contains(key)) << "op " << op;
            if (*r) {
                model[key] = std::move(p);
            } else {
                EXPECT_EQ(db.pager->transaction()->dirty.size(), dirty) << "op " << op;
                EXPECT_EQ(db.pager->unsaved_page_count(), unsaved) << "op " << op;
            }
        } else if (what < 70) {
            auto r = btree_delete(*db.pager, root, key);
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, model.erase(key) == 1);
        } else if (what < 85) {
            auto r = btree_get(*db.pager, root, key);
            ASSERT_TRUE(r) << r.error().message();
            auto it = model.find(key);
            ASSERT_EQ(r->has_value(), it != model.end()) << key;
            if (it != model.end()) {
                EXPECT_EQ(**r, it->second);
            }
        } else if (what < 95) {
            std::optional<uint64_t> lo, hi;
            if (rng() % 3) lo = random_key();
            if (rng() % 3) hi = random_key();
            bool desc = rng() % 2;
            ASSERT_EQ(scan(db, lo, hi, desc), model_range(model, lo, hi, desc));
        } else if (what < 97) {
            // An edit walk visits exactly the keys in range, ascending, each once.
            uint64_t lo = rng() % 2 ? 0 : random_key(), hi = rng() % 2 ? UINT64_MAX : random_key();
            if (lo > hi) std::swap(lo, hi);
            std::vector<uint64_t> want;
            for (auto it = model.lower_bound(lo); it != model.end() && it->first <= hi; ++it) want.push_back(it->first);
            RandomEditor editor(rng, random_payload, *db.pager, root, model);
            auto r = btree_edit_range(*db.pager, root, lo, hi, editor);
            ASSERT_TRUE(r) << r.error().message() << " op " << op;
            ASSERT_EQ(editor.visited, want) << "op " << op;
            ASSERT_EQ(scan(db, std::nullopt, std::nullopt, false), model_range(model, std::nullopt, std::nullopt, false));
            // Then a list of ascending short ranges (mostly single keys, as listed rows give),
            // walked in one call: each range visits the keys it held, as its own walk would,
            // the later ones often starting in the leaf the one before ended in.
            std::vector<std::pair<uint64_t, uint64_t>> ranges;
            for (size_t n = 1 + rng() % 12; ranges.size() < n;) {
                const uint64_t from = rng() % 3 == 0 ? random_key() : rng() % 600;
                const uint64_t to = rng() % 4 == 0 ? from + rng() % 40 : from;
                if (to < from) continue;
                ranges.emplace_back(from, to);
            }
            std::sort(ranges.begin(), ranges.end());
            std::vector<std::pair<uint64_t, uint64_t>> disjoint;
            for (const auto& range : ranges)
                if (disjoint.empty() || range.first > disjoint.back().second) disjoint.push_back(range);
            want.clear();
            for (const auto& [from, to] : disjoint)
                for (auto it = model.lower_bound(from); it != model.end() && it->first <= to; ++it)
                    want.push_back(it->first);
            RandomEditor listed(rng, random_payload, *db.pager, root, model);
            auto rs = btree_edit_ranges(*db.pager, root, disjoint, listed);
            ASSERT_TRUE(rs) << rs.error().message() << " op " << op;
            ASSERT_EQ(listed.visited, want) << "op " << op;
            ASSERT_EQ(scan(db, std::nullopt, std::nullopt, false), model_range(model, std::nullopt, std::nullopt, false));
        } else {
            std::optional<int64_t> lo, hi;
            if (rng() % 3) lo = static_cast<int64_t>(random_key());
            if (rng() % 3) hi = static_cast<int64_t>(random_key());
            bool desc = rng() % 2;
            std::vector<int64_t> got, want;
            ASSERT_TRUE(btree_scan_signed_range(*db.pager, root, lo, hi, desc,
                                                [&](uint64_t k, std::span<const uint8_t>) -> DbResult<bool> {
                                                    got.push_back(static_cast<int64_t>(k));
                                                    return true;
                                                }));
            for (const auto& [k, v] : model) {
                auto s = static_cast<int64_t>(k);
                if (s >= lo.value_or(INT64_MIN) && s <= hi.value_or(INT64_MAX)) want.push_back(s);
            }
            std::sort(want.begin(), want.end());
            if (desc) std::reverse(want.begin(), want.end());
            ASSERT_EQ(got, want);
        }
    }
    ASSERT_TRUE(db.pager->commit());
    EXPECT_EQ(db.root, root);
    auto all = btree_collect_all(*db.pager, root);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), model.size());
    size_t i = 0;
    for (const auto& [k, v] : model) {
        EXPECT_EQ((*all)[i].row_id, k);
        EXPECT_EQ((*all)[i].payload, v);
        ++i;
    }

    // Everything deleted: every page is either in the tree (which never shrinks) or free.
    ASSERT_TRUE(db.pager->begin_transaction());
    for (const auto& [k, v] : model) ASSERT_TRUE(*btree_delete(*db.pager, root, k));
    ASSERT_TRUE(db.pager->commit());
    EXPECT_TRUE(btree_collect_all(*db.pager, root)->empty());
    size_t tree = 0, overflow = 0;
    count_pages(db, root, tree, overflow);
    EXPECT_EQ(overflow, 0u);
    size_t outside_tree = root == 1 ? 0 : 1;  // page 1 when the tree is elsewhere
    EXPECT_EQ(tree + db.pager->header().free_page_count + outside_tree, db.pager->page_count());
}

INSTANTIATE_TEST_SUITE_P(PageSizes, BTreeModel,
                         ::testing::Values(ModelCase{512, false, 3000}, ModelCase{512, true, 2000},
                                           ModelCase{1024, false, 3000}, ModelCase{1024, true, 1500},
                                           ModelCase{4096, false, 3000}, ModelCase{32768, false, 1500}));

}  // namespace
}  // namespace pelmora

namespace pelmora {
namespace {

// The tree's shape: every key within the bounds its parents route to it, keys ascending on
// every page, every leaf as deep as the first. Counts the leaves and the bytes their cells
// take.
struct Shape {
    std::optional<size_t> leaf_depth;
    size_t leaves = 0;
    size_t cell_bytes = 0;
};
void check_shape(testing::TreeDb& db, uint32_t page, std::optional<uint64_t> above, std::optional<uint64_t> upto,
                 size_t depth, Shape& shape) {
    ASSERT_LT(depth, 64u);
    auto img = db.page(page);
    auto view = as_u8(std::span<const std::byte>(img));
    auto h = read_page_header(view, page);
    ASSERT_TRUE(h);
    auto within = [&](uint64_t k) { return (!above || k > *above) && (!upto || k <= *upto); };
    if (h->kind == 1) {
        std::optional<uint64_t> low = above;
        for (size_t i = 0; i < h->cell_count; ++i) {
            auto c = read_interior_cell(view, page, i);
            ASSERT_TRUE(c);
            ASSERT_TRUE(within(c->key)) << "page " << page << " cell " << i;
            if (low) {
                ASSERT_GT(c->key, *low) << "page " << page;
            }
            check_shape(db, c->child_page, low, c->key, depth + 1, shape);
            low = c->key;
        }
        ASSERT_TRUE(h->right_child);
        check_shape(db, *h->right_child, low, upto, depth + 1, shape);
        return;
    }
    ASSERT_EQ(h->kind, 2);
    if (!shape.leaf_depth) shape.leaf_depth = depth;
    ASSERT_EQ(*shape.leaf_depth, depth) << "leaf " << page;
    ++shape.leaves;
    std::optional<uint64_t> last;
    for (size_t i = 0; i < h->cell_count; ++i) {
        auto c = read_leaf_cell(view, page, i);
        ASSERT_TRUE(c);
        ASSERT_TRUE(within(c->row_id)) << "leaf " << page << " key " << c->row_id;
        if (last) {
            ASSERT_GT(c->row_id, *last);
        }
        last = c->row_id;
        shape.cell_bytes += encode_leaf_cell(*c).size() + 2;
    }
}

// Inserts in random order into trees that ascending inserts (full leaves) and descending
// ones (half-full leaves) shaped first, with rows of mixed sizes and now and then a
// replacement or a delete: the full leaf shares its cells with its neighbours, over the
// same pages or one more. Contents, shape and how full the leaves end up are checked.
class BTreeBalance : public ::testing::TestWithParam<uint16_t> {};

TEST_P(BTreeBalance, RandomInsertsKeepContentsShapeAndFill) {
    const uint16_t ps = GetParam();
    testing::TreeDb db(ps, false);
    const size_t m = max_local_payload(ps);
    std::mt19937_64 rng(ps);
    Model model;
    auto put = [&](uint64_t key, size_t n) {
        Bytes p = testing::bytes_of(n, static_cast<uint32_t>(key));
        auto r = btree_insert(*db.pager, db.root, key, p);
        ASSERT_TRUE(r) << r.error().message() << " key " << key;
        model[key] = std::move(p);
    };
    ASSERT_TRUE(db.pager->begin_transaction());
    // Keys 0, 10, 20, ... ascending, then 5005, 4995, ... descending: full leaves, then halves.
    for (uint64_t k = 0; k < 5000; k += 10) ASSERT_NO_FATAL_FAILURE(put(k, 20 + k % 50));
    for (uint64_t k = 10005; k > 5000; k -= 10) ASSERT_NO_FATAL_FAILURE(put(k, 20 + k % 50));
    std::vector<uint64_t> keys;
    for (uint64_t k = 0; k < 10010; ++k)
        if (k % 5 != 0) keys.push_back(k);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (size_t i = 0; i < keys.size(); ++i) {
        // Mostly small rows; now and then one at the local limit or spilling past it.
        size_t n = 10 + rng() % 60;
        if (rng() % 50 == 0) n = m - rng() % 3;
        if (rng() % 200 == 0) n = m + 1 + rng() % (2 * ps);
        ASSERT_NO_FATAL_FAILURE(put(keys[i], n));
        if (i % 17 == 0) {
            ASSERT_NO_FATAL_FAILURE(put(keys[rng() % (i + 1)], 10 + rng() % 80));  // a replacement
        }
        if (i % 23 == 0) {
            const uint64_t gone = keys[rng() % (i + 1)];
            auto r = btree_delete(*db.pager, db.root, gone);
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, model.erase(gone) == 1);
        }
        if (i % 2000 == 1999) {
            Shape shape;
            ASSERT_NO_FATAL_FAILURE(check_shape(db, db.root, std::nullopt, std::nullopt, 0, shape));
        }
    }
    ASSERT_TRUE(db.pager->commit());
    ASSERT_EQ(scan(db, std::nullopt, std::nullopt, false), model_range(model, std::nullopt, std::nullopt, false));
    Shape shape;
    ASSERT_NO_FATAL_FAILURE(check_shape(db, db.root, std::nullopt, std::nullopt, 0, shape));
    // Halves splits would leave leaves about half full; sharing keeps them fuller.
    const double fill = static_cast<double>(shape.cell_bytes) /
                        static_cast<double>(shape.leaves * (ps - kPageTail - 8));
    EXPECT_GT(fill, 0.7) << shape.leaves << " leaves";
}

INSTANTIATE_TEST_SUITE_P(PageSizes, BTreeBalance, ::testing::Values(512, 1024, 4096),
                         [](const auto& info) { return "ps" + std::to_string(info.param); });

}  // namespace
}  // namespace pelmora
