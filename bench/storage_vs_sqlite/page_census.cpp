// Where the bytes of a database file go: per tree, its leaf and interior pages and how full
// they are, overflow pages, free pages. Our side walks the file's pages; SQLite's answers
// from its dbstat table.
#include "page_census.h"

#include <sqlite3.h>

#include <cstdio>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pelmora/btree/page_cells.h"
#include "pelmora/pager/pager.h"

namespace storage_bench {

namespace {

// Totals for one tree, added up page by page in the walk from its root. Cells and used bytes come
// from leaves alone, so the averages printed later describe leaves and not interior pages.
struct TreeCensus {
    uint64_t leaves = 0, interiors = 0, overflow = 0, cells = 0;
    uint64_t leaf_used = 0;  // header, pointers and cells of the leaves
};

}  // namespace

// Works in three passes: collect the free pages, decode each remaining page once into info, then
// walk down from each page that no other page names as a child. The roots are thus found from the
// pages themselves, without reading the database's own list of tables.
void print_pelmora_census(const std::string& path) {
    pelmora::PagerOptions o;
    o.read_only = true;
    auto opened = pelmora::Pager::open(path, std::move(o));
    if (!opened) {
        std::fprintf(stderr, "census: %s\n", opened.error().message().c_str());
        return;
    }
    pelmora::Pager& pager = **opened;
    const uint32_t n = pager.page_count();
    const size_t ps = pager.page_size();
    // Free pages: the trunks and their slots.
    std::unordered_set<uint32_t> free;
    // The contains test ends the walk if a trunk points back to a page already seen; page 0 ends
    // the list normally.
    for (uint32_t t = pager.header().freelist_head; t != 0 && !free.contains(t);) {
        free.insert(t);
        auto next = pager.with_page(t, [&](uint32_t, std::span<const std::byte> img) -> pelmora::DbResult<uint32_t> {
            // A trunk holds the next trunk's number at byte 0, its slot count at byte 4 and 4-byte
            // page numbers from byte 8. The size test keeps a count that is too large from reading
            // past the image: with 4096 bytes the last slot read is s = 1021, ending exactly at
            // 4096.
            const uint32_t slots = pelmora::load_u32(img.data() + 4);
            for (uint32_t s = 0; s < slots && 8 + 4 * s + 4 <= img.size(); ++s)
                free.insert(pelmora::load_u32(img.data() + 8 + 4 * s));
            return pelmora::load_u32(img.data());
        });
        if (!next) break;
        t = *next;
    }
    // Children of every interior page, overflow chains of every leaf, then trees from their roots.
    struct PageInfo {
        uint8_t kind = 0;  // 1, 2, else other
        std::vector<uint32_t> children;
        std::vector<uint32_t> chains;
        uint64_t cells = 0, used = 0;
    };
    // Page numbers start at 1, so index 0 stays unused and info[p] needs no shift.
    std::vector<PageInfo> info(n + 1);
    std::unordered_set<uint32_t> is_child;
    for (uint32_t p = 1; p <= n; ++p) {
        // A free page may still hold bytes that decode as a tree page, and would then pass for a
        // root.
        if (free.contains(p)) continue;
        (void)pager.with_page(p, [&](uint32_t no, std::span<const std::byte> img) -> pelmora::DbResult<bool> {
            auto page = pelmora::as_u8(img);
            auto h = pelmora::read_page_header(page, no);
            // Kind 1 is handled as interior and kind 2 as leaf. Returning false leaves kind at 0,
            // which keeps the page from being taken for a root or counted in a tree.
            if (!h || (h->kind != 1 && h->kind != 2)) return false;
            PageInfo& pi = info[p];
            if (h->kind == 1) {
                for (size_t i = 0; i < h->cell_count; ++i) {
                    auto c = pelmora::read_interior_cell(page, no, i);
                    if (!c) return false;
                    pi.children.push_back(c->child_page);
                }
                // The rightmost child sits in the page header and not in a cell, so the loop above
                // does not see it.
                if (h->right_child) pi.children.push_back(*h->right_child);
                pi.kind = 1;
                return true;
            }
            auto r = pelmora::LeafReader::open(page, no);
            if (!r) return false;
            // Used bytes are an 8-byte header, a 2-byte pointer per cell and the cells themselves:
            // 30 cells of 120 bytes make 8 + 60 + 3600 = 3668.
            uint64_t used = 8 + 2 * r->count();
            for (size_t i = 0; i < r->count(); ++i) {
                auto c = r->cell(i);
                if (!c) return false;
                used += c->size;
                if (c->overflow) pi.chains.push_back(c->overflow);
            }
            // Set only once all cells have been read, so a leaf that fails part way keeps kind 0.
            pi.kind = 2;
            pi.cells = r->count();
            pi.used = used;
            return true;
        });
        for (uint32_t c : info[p].children) is_child.insert(c);
    }
    uint64_t other = 0;
    std::map<uint32_t, TreeCensus> trees;
    for (uint32_t root = 1; root <= n; ++root) {
        // Needs the finished is_child set, since a parent may have a higher page number than its
        // child; that is why this is a loop of its own.
        if (info[root].kind == 0 || is_child.contains(root)) continue;
        TreeCensus& t = trees[root];
        std::vector<uint32_t> stack{root};
        while (!stack.empty()) {
            const uint32_t p = stack.back();
            stack.pop_back();
            // Child numbers come from the file and index info, which has n + 1 entries, so any
            // outside 1..n are dropped here.
            if (p == 0 || p > n) continue;
            const PageInfo& pi = info[p];
            if (pi.kind == 1) {
                ++t.interiors;
                stack.insert(stack.end(), pi.children.begin(), pi.children.end());
            } else if (pi.kind == 2) {
                ++t.leaves;
                t.cells += pi.cells;
                t.leaf_used += pi.used;
                for (uint32_t c = 0; c < pi.chains.size(); ++c) {
                    // The guard allows at most n steps, so a chain that loops back on itself still
                    // ends. The first four bytes of an overflow page name the next one, and 0 ends
                    // the chain.
                    for (uint32_t q = pi.chains[c], guard = 0; q != 0 && q <= n && guard < n; ++guard) {
                        ++t.overflow;
                        auto next = pager.with_page(q, [](uint32_t, std::span<const std::byte> img)
                                                           -> pelmora::DbResult<uint32_t> {
                            return pelmora::load_u32(img.data());
                        });
                        q = next ? *next : 0;
                    }
                }
            }
        }
    }
    uint64_t in_trees = 0;
    for (const auto& [root, t] : trees) in_trees += t.leaves + t.interiors + t.overflow;
    // The remainder: with 100 pages, 10 of them free and 85 reached from roots, 5 are outside any
    // tree.
    other = n - free.size() - in_trees;
    std::printf("pelmora: %u pages of %zu bytes, %zu free, %llu outside any tree\n", n, ps, free.size(),
                static_cast<unsigned long long>(other));
    for (const auto& [root, t] : trees) {
        // Trees under 8 pages are left out of the listing, but their pages were already counted in
        // in_trees.
        if (t.leaves + t.interiors < 8) continue;
        // The page's tail is not room for cells, so it is taken off the capacity before the fill
        // is worked out.
        const double fill = t.leaves ? double(t.leaf_used) / double(t.leaves * (ps - pelmora::kPageTail)) : 0;
        std::printf("  tree %6u: %8llu leaves (%5.1f%% full, %6.1f cells each), %6llu interior, %6llu overflow\n", root,
                    static_cast<unsigned long long>(t.leaves), 100 * fill,
                    t.leaves ? double(t.cells) / double(t.leaves) : 0.0, static_cast<unsigned long long>(t.interiors),
                    static_cast<unsigned long long>(t.overflow));
    }
}

void print_sqlite_census(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return;
    auto single = [&](const char* sql) -> long long {
        sqlite3_stmt* st = nullptr;
        long long v = -1;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return v;
    };
    std::printf("sqlite: %lld pages of %lld bytes, %lld free\n", single("PRAGMA page_count"), single("PRAGMA page_size"),
                single("PRAGMA freelist_count"));
    sqlite3_stmt* st = nullptr;
    // dbstat gives a row per page, and a comparison yields 0 or 1, so summing one counts the pages
    // of that type. Multiplying ncell by the comparison keeps only leaf cells. The column numbers
    // read below follow this select list, from 0 for name to 6 for the page size.
    const char* sql =
        "SELECT name, sum(pagetype = 'leaf'), sum(pagetype = 'internal'), sum(pagetype = 'overflow'), "
        "sum(CASE WHEN pagetype = 'leaf' THEN pgsize - unused ELSE 0 END), sum(ncell * (pagetype = 'leaf')), "
        "max(pgsize) FROM dbstat GROUP BY name ORDER BY name";
    // dbstat exists only in SQLite builds that enable it; elsewhere the prepare fails and just the
    // summary line is printed.
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            const long long leaves = sqlite3_column_int64(st, 1);
            // The same threshold of 8 pages as on our side, so both listings leave out small trees
            // alike.
            if (leaves + sqlite3_column_int64(st, 2) < 8) continue;
            const double fill = leaves ? double(sqlite3_column_int64(st, 4)) /
                                             double(leaves * sqlite3_column_int64(st, 6))
                                       : 0;
            std::printf("  %-12s: %8lld leaves (%5.1f%% full, %6.1f cells each), %6lld interior, %6lld overflow\n",
                        reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), leaves, 100 * fill,
                        leaves ? double(sqlite3_column_int64(st, 5)) / double(leaves) : 0.0,
                        sqlite3_column_int64(st, 2), sqlite3_column_int64(st, 3));
        }
    }
    // Finalizing a null statement does nothing, so this also holds after a failed prepare. It must
    // come before the close, which refuses while statements are open.
    sqlite3_finalize(st);
    sqlite3_close(db);
}

}  // namespace storage_bench
