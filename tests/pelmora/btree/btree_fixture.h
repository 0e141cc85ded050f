// A fresh database with one empty tree, for the B-tree tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pelmora/btree/btree.h"
#include "pelmora/pager/pager.h"
#include "tests/support/temp_dir.h"

namespace pelmora::testing {

// Builds the starting state for the B-tree tests: a database in a temporary directory whose root
// is an empty leaf, either on a newly allocated page or on page 1. Tests change the tree through
// the pager and root, then read pages back here to inspect headers and cells. Payload bytes are
// reproducible from size and seed; the i >> 8 term keeps 256-byte blocks from repeating: with seed
// 1, byte 0 is 131 and byte 256 is 132.
inline Bytes bytes_of(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((seed * 131 + i * 7 + (i >> 8)) & 0xff);
    return b;
}

struct TreeDb {
    // Declared before the pager, so it is destroyed after it.
    halvoren::testing::TempDir dir;
    std::unique_ptr<Pager> pager;
    uint32_t root = 0;

    explicit TreeDb(uint16_t page_size = 4096, bool catalog_root = false, size_t cache_pages = 0) {
        PagerOptions o;
        o.page_size = page_size;
        o.cache_capacity = cache_pages;
        auto p = Pager::open(dir.file("t.pelmo"), o);
        EXPECT_TRUE(p) << p.error().message();
        pager = std::move(*p);
        root = catalog_root ? 1 : new_tree();
        if (catalog_root) {
            // Page 1 is not allocated here but formatted in place as an empty leaf.
            auto r = pager->modify_page(1, [](uint32_t no, std::span<std::byte> img) -> DbResult<void> {
                init_leaf_page(as_u8(img), no);
                return {};
            });
            EXPECT_TRUE(r);
        }
    }

    // Commits its own transaction, so the new root is already committed when its number returns.
    uint32_t new_tree() {
        EXPECT_TRUE(pager->begin_transaction());
        auto page = pager->allocate_page();
        EXPECT_TRUE(page);
        PageImage img(pager->page_size(), std::byte{0});
        init_leaf_page(as_u8(std::span<std::byte>(img)), *page);
        EXPECT_TRUE(pager->write_page(*page, img));
        EXPECT_TRUE(pager->commit());
        return *page;
    }

    PageImage page(uint32_t n) {
        auto p = pager->get_page(n);
        EXPECT_TRUE(p);
        return *p;
    }
    // The leaf cell holding `key`, found by descending from the root.
    LeafCell cell_of(uint64_t key) {
        uint32_t p = root;
        for (;;) {
            auto img = page(p);
            auto view = as_u8(std::span<const std::byte>(img));
            auto h = *read_page_header(view, p);
            // Kind 1 is an interior page. A key equal to a cell's key belongs to that cell's
            // child: past a cell of 50, 50 goes left and 51 further right.
            if (h.kind == 1) {
                p = find_child_page(view, p, h, key)->child;
                continue;
            }
            auto found = *search_leaf(view, p, key);
            EXPECT_TRUE(std::holds_alternative<Found>(found)) << key;
            // EXPECT_TRUE does not stop the test, so a missing key returns an empty cell before
            // std::get could throw.
            if (!std::holds_alternative<Found>(found)) return {};
            return *read_leaf_cell(view, p, std::get<Found>(found).index);
        }
    }
    PageHeader header(uint32_t n) {
        auto img = page(n);
        auto h = read_page_header(as_u8(std::span<const std::byte>(img)), n);
        EXPECT_TRUE(h) << h.error().message();
        return *h;
    }
};

}  // namespace pelmora::testing
