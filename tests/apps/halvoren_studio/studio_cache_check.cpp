// studio_cache_check [--] <home>
//
// Opens the studio memory store of <home> (<home>/.halvoren/studio_memory.pelmo) read-only
// and says whether its memory index came back from the saved cache: the cache matched and no
// stored memory waits for its vector to be placed again. Exit 0 when it did; 1 when the open
// had to rebuild, when the store holds no memory with a vector (nothing to check), or when it
// cannot be opened. Read-only, so the check never saves a cache of its own.
#include <cstdio>
#include <string>

#include "pelmora/database/database.h"
#include "tests/support/tool_arguments.h"

int main(int argc, char** argv) {
    constexpr const char* kUsage = "usage: studio_cache_check [--] <home>\n";
    if (auto done = halvoren::testing::take_first_path(argc, argv, kUsage)) return *done;
    if (argc != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string path = std::string(argv[1]) + "/.halvoren/studio_memory.pelmo";
    pelmora::PagerOptions options;
    options.read_only = true;
    auto db = pelmora::Database::open(path, options);
    if (!db) {
        std::fprintf(stderr, "studio_cache_check: %s: %s\n", path.c_str(), db.error().message().c_str());
        return 1;
    }
    struct Seen {
        size_t with_vector = 0;
        size_t pending = 0;
        bool current = false;
    };
    const Seen seen = db->read_memory_index([](const pelmora::MemoryIndex& index) {
        Seen s;
        for (const auto& [id, e] : index.entries) s.with_vector += e.vector.has_value();
        s.pending = index.pending.size();
        s.current = index.cache_current;
        return s;
    });
    if (seen.with_vector == 0) {
        std::fprintf(stderr, "studio_cache_check: %s holds no memory with a vector\n", path.c_str());
        return 1;
    }
    if (!seen.current || seen.pending > 0) {
        std::fprintf(stderr, "studio_cache_check: the memory index was rebuilt: %zu of %zu memories wait to be placed\n",
                     seen.pending, seen.with_vector);
        return 1;
    }
    std::printf("studio_cache_check: %zu memories restored from the saved cache\n", seen.with_vector);
    return 0;
}
