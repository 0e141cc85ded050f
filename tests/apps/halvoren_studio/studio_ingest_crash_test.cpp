// Ingestion killed with SIGKILL at random moments: a child serves the real stores on a
// loopback gateway while this process ingests 200 documents through the route, again every
// round with new texts at the same paths (so most ingests replace a document), and kills
// the child at a random moment. After each kill the stores must open; every document whose
// ingest was answered 200 must be whole and searchable (or replaced by the newer version
// that was in flight), and nothing may be half there or twice: every file exactly one row
// (the old version or the new one, never both), every row with all its chunks, no chunk
// without its row. HALVOREN_STUDIO_KILL_ROUNDS sets the rounds (default 40;
// scripts/studio_kill_ingest runs 200) and HALVOREN_STUDIO_KILL_WINDOW_MS the time within
// which each kill comes (default 400 ms; the script gives the ingestion more time).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <map>
#include <random>
#include <thread>

#include "apps/halvoren_studio/studio_stores.h"
#include "engine/runtime/gateway/server.h"
#include "engine/runtime/retrieval/doc_chunk.h"
#include "tests/apps/halvoren_studio/store_harness.h"

namespace halvoren {
namespace {

constexpr int kDocuments = 200;

std::string document_text(int round, int i) {
    std::string text = fmt::format("# Report {}\n\nUnique marker r{}d{} of this version.\n\n", i, round, i);
    // Every tenth document is long enough to need two insert batches, a different tenth each
    // round, so many replacements take out a long version: a kill often lands in one.
    const int paragraphs = (i + round) % 10 == 3 ? 90 : 2;
    for (int p = 0; p < paragraphs; ++p) {
        text += fmt::format("Paragraph {} of report {} in round {} tells about lanterns, harbors and granite "
                            "quarries near the river, with measurements {} and {}.\n\n",
                            p, i, round, p * 13 + i, round * 7 + p);
        if (p % 3 == 0) text += std::string(600, 'a' + p % 26) + "\n\n";
    }
    return text;
}

// In the child: open the stores and serve them until killed.
[[noreturn]] void serve_forever(int port_fd) {
    StudioStores stores = open_studio_stores();
    if (!stores.memory || !stores.rag) _exit(3);
    auto listener = platform::TcpListener::bind("127.0.0.1", 0);
    if (!listener) _exit(4);
    const uint16_t port = listener->port();
    if (::write(port_fd, &port, sizeof port) != sizeof port) _exit(5);
    ::close(port_fd);
    GatewayExtras extras;
    extras.memory = stores.memory;
    extras.rag = stores.rag;
    ServerConfig config;
    config.port = port;
    (void)run_server(std::move(*listener), std::make_shared<GatewaySlot>(), RuntimeProfile::Balanced, config,
                     std::make_shared<std::atomic<bool>>(false), std::move(extras));
    _exit(6);
}

// A store's open, waiting briefly while its lock file is still reported busy.
template <typename Open>
auto open_waiting(Open open, uint64_t& busy) {
    auto store = open();
    for (int wait = 0; !store && store.error().message().find("Database busy") != std::string::npos && wait < 40; ++wait) {
        ++busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        store = open();
    }
    return store;
}

class StudioIngestCrash : public testing::StudioFixture {};

TEST_F(StudioIngestCrash, KilledIngestLeavesEveryAcknowledgedDocumentWhole) {
    int rounds = 40;
    if (const char* r = std::getenv("HALVOREN_STUDIO_KILL_ROUNDS")) rounds = std::max(1, std::atoi(r));
    // The kill comes within this many milliseconds of the child's gateway listening.
    int window_ms = 400;
    if (const char* w = std::getenv("HALVOREN_STUDIO_KILL_WINDOW_MS")) window_ms = std::max(1, std::atoi(w));
    std::string project;
    {
        auto store = StudioProjectStore::open();
        ASSERT_TRUE(store) << store.error().message();
        auto p = (*store)->create_project("Crash", "", "", std::nullopt);
        ASSERT_TRUE(p);
        project = p->id;
        (*store)->close();
    }
    std::mt19937 random(4711);
    // Per path: the round of its acknowledged version (and that document's id), and the
    // newest round whose ingest was sent at all.
    std::map<int, std::pair<int, std::string>> acked;
    std::map<int, int> sent;
    uint64_t acknowledged_total = 0;
    uint64_t busy_after_kill = 0;
    for (int round = 0; round < rounds; ++round) {
        int port_pipe[2];
        ASSERT_EQ(::pipe(port_pipe), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(port_pipe[0]);
            serve_forever(port_pipe[1]);
        }
        ::close(port_pipe[1]);
        uint16_t port = 0;
        const bool started = ::read(port_pipe[0], &port, sizeof port) == sizeof port;
        ::close(port_pipe[0]);
        const auto delay = std::chrono::milliseconds(random() % static_cast<unsigned>(window_ms));
        std::thread killer([child, delay] {
            std::this_thread::sleep_for(delay);
            ::kill(child, SIGKILL);
        });
        for (int i = 0; started && i < kDocuments; ++i) {
            sent[i] = round;
            testing::RouteReply r = testing::call_route(
                port, "POST", "/api/studio/rag/ingest",
                fmt::format("{{\"project_id\":{},\"filename\":\"report{}.md\",\"content\":{}}}", testing::json_string(project), i,
                            testing::json_string(document_text(round, i))));
            if (r.status != 200) break;
            acked[i] = {round, testing::json_text(*r.json.get("document"), "id")};
            ++acknowledged_total;
        }
        killer.join();
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the child ended by itself: " << WEXITSTATUS(status);

        // A lock file still reported busy just after the kill is waited for briefly (and
        // counted); a lock that stays busy fails the round.
        auto memory = open_waiting(StudioMemoryStore::open, busy_after_kill);
        ASSERT_TRUE(memory) << "round " << round << ": " << memory.error().message();
        auto store = open_waiting([] { return StudioProjectStore::open(); }, busy_after_kill);
        ASSERT_TRUE(store) << "round " << round << ": " << store.error().message();
        auto docs = (*store)->list_documents(project);
        ASSERT_TRUE(docs);
        auto db = (*store)->database();
        ASSERT_TRUE(db);
        std::map<std::string, uint64_t> chunks_of;
        uint64_t entries = db->read_memory_index([&](const pelmora::MemoryIndex& idx) {
            for (const auto& [id, e] : idx.entries) ++chunks_of[std::string(e.session_id.value_or(""))];
            return idx.entries.size();
        });
        std::map<std::string, const DocumentRecord*> by_rel_hash;
        std::map<std::string, int> rows_of;
        uint64_t row_chunks = 0;
        for (const DocumentRecord& d : *docs) {
            EXPECT_EQ(chunks_of[d.id], d.chunk_count) << "round " << round << ": " << d.rel_path << " is not whole";
            row_chunks += d.chunk_count;
            by_rel_hash[d.rel_path + "|" + d.content_hash] = &d;
            ++rows_of[d.rel_path];
        }
        for (const auto& [rel, rows] : rows_of) EXPECT_EQ(rows, 1) << "round " << round << ": " << rel << " has " << rows << " rows";
        EXPECT_EQ(entries, row_chunks) << "round " << round << ": chunks without their document";
        for (const auto& [i, version] : acked) {
            const std::string rel = fmt::format("report{}.md", i);
            // The acknowledged version, or the newer one that was in flight, never neither.
            bool found = false;
            for (int v = version.first; v <= sent[i] && !found; ++v) {
                found = by_rel_hash.contains(rel + "|" + retrieval::sha256_hex(document_text(v, i)));
            }
            EXPECT_TRUE(found) << "round " << round << ": " << rel << " lost its acknowledged version " << version.first;
            if (i % 20 != round % 20) continue;
            auto hits = (*store)->search(project, fmt::format("Unique marker r{}d{}", version.first, i), 10, std::nullopt);
            ASSERT_TRUE(hits);
            const bool replaced = !by_rel_hash.contains(rel + "|" + retrieval::sha256_hex(document_text(version.first, i)));
            if (!replaced) {
                EXPECT_TRUE(std::any_of(hits->begin(), hits->end(), [&](const SearchHit& h) { return h.doc_id == version.second; }))
                    << "round " << round << ": " << rel << " is not searchable";
            }
        }
        (*store)->close();
        (*memory)->close();
    }
    // Some rounds must have been killed mid-way through acknowledged work.
    std::printf("%llu ingests acknowledged over %d rounds; %llu opens found the lock busy after the kill\n",
                static_cast<unsigned long long>(acknowledged_total), rounds, static_cast<unsigned long long>(busy_after_kill));
    EXPECT_GT(acknowledged_total, 0u);
    EXPECT_LT(acknowledged_total, static_cast<uint64_t>(rounds) * kDocuments);
}

}  // namespace
}  // namespace halvoren
