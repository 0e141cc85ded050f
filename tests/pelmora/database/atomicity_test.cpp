// Every write kind of the table and graph statements, with the storage failing at each of
// its writes in turn, leaves the file, a fresh catalog load and the engine state as they
// were before the statement.
#include <gtest/gtest.h>

#include "tests/pelmora/support/database_fixture.h"
#include "pelmora/pager/fault_storage.h"

namespace pelmora {
namespace {

using halvoren::testing::TempDir;
using test::must;
using test::open_db;
using test::put_rows;

void build_base(const std::string& path) {
    Database db = open_db(path);
    must(db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, v VECTOR(2))"));
    std::vector<std::pair<int64_t, std::vector<Value>>> rows;
    for (int i = 1; i <= 40; ++i)
        rows.push_back({i, {Value::integer(i), Value::text(std::string(300, 'a' + i % 26)), Value::vector({1, float(i)})}});
    put_rows(db, "items", rows);
    must(db.execute("CREATE TABLE other (a INTEGER)"));
    must(db.execute("GRAPH INSERT NODE 1 LABEL 'a'"));
    must(db.execute("GRAPH INSERT NODE 2 LABEL 'b'"));
}

// One statement with the storage failing at its writes: a sticky fault keeps failing every
// write, so the storage may need a reopen; the engine state is then marked stale and refuses
// work until a reload succeeds. Printed as its name, which ctest takes for the test's.
struct WriteFault {
    const char* name;
    const char* sql;
    FaultKind kind;
    bool sticky;
};

void PrintTo(const WriteFault& c, std::ostream* os) {
    *os << c.name << (c.kind == FaultKind::NoSpace ? "_NoSpace" : "_FailedSync") << (c.sticky ? "_Sticky" : "_Once");
}

std::vector<WriteFault> every_write_fault() {
    const std::pair<const char*, const char*> statements[] = {
        {"CreateTable", "CREATE TABLE fresh (a INTEGER, v VECTOR(2))"},
        {"DropTable", "DROP TABLE items"},
        {"AddColumn", "ALTER TABLE items ADD COLUMN qty INTEGER DEFAULT 3"},
        {"RenameTable", "ALTER TABLE items RENAME TO goods"},
        {"RenameColumn", "ALTER TABLE items RENAME COLUMN name TO title"},
        {"DropColumn", "ALTER TABLE items DROP COLUMN name"},
        {"GraphNode", "GRAPH INSERT NODE 3 LABEL 'c'"},
        {"GraphEdge", "GRAPH INSERT EDGE 1 -> 2 LABEL 'k'"},
    };
    std::vector<WriteFault> out;
    for (const auto& [name, sql] : statements) {
        for (FaultKind kind : {FaultKind::NoSpace, FaultKind::FailedSync}) {
            for (bool sticky : {false, true}) out.push_back({name, sql, kind, sticky});
        }
    }
    return out;
}

class FaultAtEachWrite : public ::testing::TestWithParam<WriteFault> {};

TEST_P(FaultAtEachWrite, LeavesFileAndStateAsBefore) {
    const auto [name, sql, kind, sticky] = GetParam();
    TempDir dir;
    const std::string base = dir.file("base.pelmo");
    build_base(base);
    std::string file_before;
    {
        Database db = open_db(base);
        file_before = pelmora_sql::state_digest(db);
    }
    int failures = 0;
    for (uint64_t k = 0; k < 200; ++k) {
        const std::string path = dir.file("case" + std::to_string(k) + ".pelmo");
        {
            Database src = open_db(base);
            ASSERT_TRUE(src.execute("VACUUM INTO '" + path + "'"));
        }
        auto fault = std::make_shared<FaultInjectingStorage>(posix_storage());
        bool succeeded = false;
        {
            PagerOptions options;
            options.storage = fault;
            Database db = open_db(path, options);
            const std::string before = pelmora_sql::state_digest(db);
            fault->arm({kind, k, sticky});
            auto r = db.execute(sql);
            const bool fired = fault->fired();
            fault->disarm();
            if (r) {
                ASSERT_FALSE(fired) << "statement reported success after a failed write, k=" << k;
                succeeded = true;
            } else {
                ++failures;
                bool stale = false;
                db.with_locked_state([&](EngineState& st, Pager&) { stale = st.schema_stale; });
                if (stale) {
                    ASSERT_TRUE(sticky) << sql << " k=" << k << ": " << r.error().message();
                    EXPECT_FALSE(db.execute("CREATE TABLE probe (a INTEGER)")) << "a stale state ran a statement";
                } else {
                    EXPECT_EQ(pelmora_sql::state_digest(db), before) << sql << " k=" << k << ": " << r.error().message();
                }
            }
        }
        if (succeeded) break;
        Database reopened = open_db(path);
        EXPECT_EQ(pelmora_sql::state_digest(reopened), file_before) << sql << " k=" << k;
    }
    EXPECT_GT(failures, 0) << "no write of the statement was ever failed";
}

INSTANTIATE_TEST_SUITE_P(WriteKinds, FaultAtEachWrite, ::testing::ValuesIn(every_write_fault()));

}  // namespace
}  // namespace pelmora
