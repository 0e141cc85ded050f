// studio_store_seed [--] <home> <count>
//
// Fills the studio memory store of <home> (<home>/.halvoren/studio_memory.pelmo) up to
// <count> memories, made as the page's remember makes them (a text, its 128-dimension hashing
// embedding, an importance, a tag), and takes its memory index cache away: the next open has
// every memory waiting to be placed, so the close after it has the largest save the store can
// have. The tool ends without closing the database, so no cache is saved behind it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "pelmora/btree/btree.h"
#include "pelmora/database/database.h"
#include "pelmora/vector/hash_embedder.h"
#include "tests/support/tool_arguments.h"

int main(int argc, char** argv) {
    constexpr const char* kUsage = "usage: studio_store_seed [--] <home> <count>\n";
    if (auto done = halvoren::testing::take_first_path(argc, argv, kUsage)) return *done;
    char* end = nullptr;
    const unsigned long long count = argc == 3 ? std::strtoull(argv[2], &end, 10) : 0;
    if (argc != 3 || end == argv[2] || *end != 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string folder = std::string(argv[1]) + "/.halvoren";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const std::string path = folder + "/studio_memory.pelmo";
    auto db = pelmora::Database::open(path);
    if (!db) {
        std::fprintf(stderr, "studio_store_seed: %s: %s\n", path.c_str(), db.error().message().c_str());
        return 1;
    }
    uint64_t held = db->read_memory_index([](const pelmora::MemoryIndex& index) { return index.entries.size(); });
    const pelmora::HashEmbedder embedder(128);
    static const char* const kWords[] = {"harbor", "lantern", "granite", "river", "meadow", "copper", "willow",
                                         "ember",  "quarry",  "tide",    "falcon", "cedar",  "signal", "basalt"};
    while (held < count) {
        std::vector<pelmora::MemoryDocument> batch;
        for (; held < count && batch.size() < 1000; ++held) {
            pelmora::MemoryDocument d;
            d.content = fmt::format("Seeded memory {}:", held);
            for (uint64_t w = 0; w < 24; ++w) d.content += fmt::format(" {}", kWords[(held * 7 + w * w) % 14]);
            d.vector = embedder.embed(d.content);
            d.importance = 0.5f;
            d.tags = {"seed"};
            batch.push_back(std::move(d));
        }
        if (auto put = db->memory_insert(batch, false, 1'700'000'000 + held); !put) {
            std::fprintf(stderr, "studio_store_seed: %s\n", put.error().message().c_str());
            return 1;
        }
    }
    bool dropped = true;
    db->with_locked_state([&](pelmora::EngineState& s, pelmora::Pager& p) {
        const pelmora::TableDef* t = s.catalog.get_table("__sys_memory_index");
        if (!t) return;
        dropped = p.begin_transaction().has_value();
        for (uint64_t key : {1, 2}) dropped = dropped && btree_delete(p, t->root_page, key).has_value();
        dropped = dropped && p.commit().has_value();
    });
    if (!dropped) {
        std::fprintf(stderr, "studio_store_seed: the memory index cache could not be taken away\n");
        return 1;
    }
    std::printf("studio_store_seed: %llu memories, none placed\n", static_cast<unsigned long long>(held));
    std::fflush(nullptr);
    // No close: it would save a fresh cache.
    std::_Exit(0);
}
