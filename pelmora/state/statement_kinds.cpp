#include "pelmora/state/statement_kinds.h"

#include <fmt/format.h>

#include "pelmora/error/db_error.h"

namespace pelmora {

const char* statement_kind_name(const Statement& st) {
    // Each alternative supplies its own kName, so adding one without it does not compile.
    return std::visit([](const auto& s) -> const char* { return std::decay_t<decltype(s)>::kName; }, st.v);
}

// A kind missing from this list counts as no write kind and still compiles, so a new kind that
// changes data must be added by hand to run atomically.
bool is_write_kind(const Statement& st) {
    return std::visit(
        [](const auto& s) {
            using T = std::decay_t<decltype(s)>;
            return std::is_same_v<T, stmt::CreateTable> || std::is_same_v<T, stmt::Insert> ||
                   std::is_same_v<T, stmt::InsertMany> || std::is_same_v<T, stmt::GraphInsertNode> ||
                   std::is_same_v<T, stmt::GraphInsertEdge> || std::is_same_v<T, stmt::Update> ||
                   std::is_same_v<T, stmt::Delete> || std::is_same_v<T, stmt::CreateIndex> ||
                   std::is_same_v<T, stmt::DropTable> || std::is_same_v<T, stmt::AlterTableAddColumn> ||
                   std::is_same_v<T, stmt::AlterTableRenameTable> ||
                   std::is_same_v<T, stmt::AlterTableRenameColumn> ||
                   std::is_same_v<T, stmt::AlterTableDropColumn> || std::is_same_v<T, stmt::CreateView> ||
                   std::is_same_v<T, stmt::DropView> || std::is_same_v<T, stmt::DropIndex> ||
                   std::is_same_v<T, stmt::CreateTrigger> || std::is_same_v<T, stmt::DropTrigger> ||
                   std::is_same_v<T, stmt::CopyFrom>;
        },
        st.v);
}

bool returns_rows(const Statement& st) {
    return st.is<stmt::Select>() || st.is<stmt::VectorSearch>() || st.is<stmt::GraphTraverse>() ||
           st.is<stmt::WithCte>() || st.is<stmt::Compound>() || st.is<stmt::GraphShortestPath>() ||
           st.is<stmt::GraphMatch>() || st.is<stmt::Explain>() || st.is<stmt::GraphAlgorithm>() ||
           st.is<stmt::Pragma>() || st.is<stmt::ExternalScan>();
}

bool is_transaction_control(const Statement& st) {
    return st.is<stmt::BeginTransaction>() || st.is<stmt::CommitTransaction>() ||
           st.is<stmt::RollbackTransaction>() || st.is<stmt::Savepoint>() || st.is<stmt::RollbackToSavepoint>() ||
           st.is<stmt::ReleaseSavepoint>();
}

bool skips_write_lock(const Statement& st) {
    return st.is<stmt::CommitTransaction>() || st.is<stmt::RollbackTransaction>() || st.is<stmt::Savepoint>() ||
           st.is<stmt::RollbackToSavepoint>() || st.is<stmt::ReleaseSavepoint>() || st.is<stmt::Pragma>();
}

// Both insert kinds report Insert. The graph inserts and CopyFrom are write kinds too but give
// nullopt, so a write does not imply a change event.
std::optional<std::pair<ChangeKind, std::string>> change_of(const Statement& st) {
    if (st.is<stmt::Insert>()) return std::pair{ChangeKind::Insert, st.as<stmt::Insert>().table};
    if (st.is<stmt::InsertMany>()) return std::pair{ChangeKind::Insert, st.as<stmt::InsertMany>().table};
    if (st.is<stmt::Update>()) return std::pair{ChangeKind::Update, st.as<stmt::Update>().table};
    if (st.is<stmt::Delete>()) return std::pair{ChangeKind::Delete, st.as<stmt::Delete>().table};
    return std::nullopt;
}

// Different depths give different names, such as __pelmora_statement_0 and __pelmora_statement_1,
// which keeps nested savepoints apart.
std::string statement_savepoint_name(size_t depth) { return fmt::format("__pelmora_statement_{}", depth); }

DbError not_available_yet(const Statement& st) {
    return DbError::sql_syntax(fmt::format("{} is not available yet", statement_kind_name(st)));
}

}  // namespace pelmora
