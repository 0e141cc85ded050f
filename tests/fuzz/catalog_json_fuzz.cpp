// The catalog's stored-record readers: value lists, table, index, view and trigger
// definitions, graph nodes, edges and adjacency, vector snapshots. The first byte picks the
// reader. Nothing crashes, and whatever reads writes out to a text that reads back and writes
// out the same again (read -> write -> read).
#include <cstdint>
#include <string>
#include <string_view>

#include "pelmora/catalog/graph_tables.h"
#include "pelmora/catalog/schema_defs.h"
#include "pelmora/catalog/table_def.h"
#include "pelmora/catalog/value_json.h"
#include "pelmora/catalog/vector_snapshot.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace pelmora;

std::string text_of(const std::string& s) { return s; }
std::string text_of(const DbResult<std::string>& s) { return s ? *s : std::string("\x01unwritable"); }

// read(text) -> write -> read -> write: the two writes agree.
template <typename Read, typename Write>
void round_trip(std::string_view input, Read read, Write write) {
    auto first = read(input);
    if (!first) return;
    const std::string once = text_of(write(*first));
    FUZZ_CHECK(once != "\x01unwritable");
    auto second = read(once);
    FUZZ_CHECK(second.has_value());
    FUZZ_CHECK(text_of(write(*second)) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 9) {
        case 0:
            round_trip(text, deserialize_value_list, [](const std::vector<Value>& v) {
                std::string out;
                serialize_value_list(v, out);
                return out;
            });
            break;
        case 1: round_trip(text, deserialize_table_def, serialize_table_def); break;
        case 2: round_trip(text, deserialize_index_def, serialize_index_def); break;
        case 3: round_trip(text, deserialize_view_def, serialize_view_def); break;
        case 4: round_trip(text, deserialize_trigger_def, serialize_trigger_def); break;
        case 5: round_trip(text, deserialize_node, serialize_node); break;
        case 6: round_trip(text, deserialize_edge, serialize_edge); break;
        case 7: round_trip(text, deserialize_graph_adjacency, serialize_graph_adjacency); break;
        default: round_trip(text, deserialize_vector_snapshot_record, serialize_vector_snapshot_record); break;
    }
    return 0;
}
