/*
 * Tests the two forms in which a stored memory row can be decoded: a binary record that opens with
 * the magic PMMEM001, and JSON text, either an object or a positional array. A fully populated
 * entry is encoded, decoded and encoded again to show that no bit is lost. The smallest encoding
 * is then cut or patched at fixed offsets to pin the error texts. Those offsets belong to the
 * stored format, so moving or resizing a field also means changing the tables and patches here.
 */
#include "pelmora/memory/memory_entry.h"

#include <bit>
#include <cstring>

#include <gtest/gtest.h>

namespace pelmora {
namespace {

BinaryBuffer bytes_of(std::string_view s) { return BinaryBuffer(s.begin(), s.end()); }

// Uses EXPECT because gtest's fatal assertions need a function returning void. When decoding
// unexpectedly succeeds it returns before touching error(), and the empty result makes the
// caller's text comparison fail as well.
std::string decode_error(uint64_t key, const BinaryBuffer& payload) {
    auto r = decode_memory_entry(key, payload);
    EXPECT_FALSE(r);
    if (r) return "";
    EXPECT_EQ(r.error().kind(), DbError::Kind::Corrupted);
    return r.error().message();
}

// The values are ones a lossy codec would change: access_count is above the signed 32-bit maximum
// of 2147483647, the tags are unsorted and two differ only in case, and 9 occurs twice in
// associations. Sorting, case folding or dropping duplicates would show.
MemoryEntry full_entry() {
    MemoryEntry e;
    // Eight different bytes, so the byte order can be read off the encoded record.
    e.id = 0x0102030405060708ull;
    e.content = "harbour log, café";
    // -0.0f compares equal to 0.0f and a NaN is unequal even to itself, so these two elements have
    // to be compared by bit pattern.
    e.vector = MemoryVector{0.5f, -0.0f, std::bit_cast<float>(0x7fc00123u)};
    e.timestamp = 1'700'000'000;
    e.last_accessed = 1'700'000'100;
    e.importance = 0.5f;
    e.access_count = 4'000'000'000u;
    e.tags = {"zeta", "alpha", "Zeta"};
    e.associations = {9, 3, 9};
    e.namespace_name = "Team";
    e.session_id = "";
    e.external_id = "doc-7";
    e.source_version = "rev-b";
    e.embedding_model = "hash-256";
    // A set expiry of 0 must stay distinct from no expiry at all.
    e.expires_at = 0;
    e.revision = 3;
    e.updated_at = 1'700'000'200;
    e.content_hash = "abc";
    return e;
}

TEST(MemoryEntryRecord, RoundTripsBitForBit) {
    const MemoryEntry e = full_entry();
    auto bytes = encode_memory_entry(e);
    ASSERT_TRUE(bytes);
    // Key 99 is not the entry's id, yet decoding succeeds: the row key need not match the id
    // inside the record.
    auto back = decode_memory_entry(99, *bytes);
    ASSERT_TRUE(back) << back.error().message();
    // Encoding the decoded entry again also covers fields that are not compared one by one below,
    // such as revision and updated_at.
    auto again = encode_memory_entry(*back);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *bytes);
    // These two checks are fatal because the loop dereferences the vector and indexes it up to 2.
    ASSERT_TRUE(back->vector);
    ASSERT_EQ(back->vector->size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(std::bit_cast<uint32_t>((*back->vector)[i]), std::bit_cast<uint32_t>((*e.vector)[i]));
    EXPECT_EQ(std::bit_cast<uint32_t>(back->importance), std::bit_cast<uint32_t>(0.5f));
    EXPECT_EQ(back->tags, e.tags);
    EXPECT_EQ(back->associations, e.associations);
    EXPECT_EQ(back->session_id, std::optional<MemoryText>(""));  // present and empty
    EXPECT_EQ(back->expires_at, std::optional<uint64_t>(0));
    EXPECT_EQ(back->access_count, e.access_count);
    EXPECT_EQ(back->namespace_name, e.namespace_name);
    EXPECT_EQ(back->content_hash, "abc");
    // The layout begins with the magic and the id, little-endian.
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "PMMEM001");
    EXPECT_EQ((*bytes)[8], 0x08);
    EXPECT_EQ((*bytes)[15], 0x01);
}

// Every cut of the smallest record fails with the truncation text naming the field the
// bytes ran out in; a cut inside the magic is read as JSON.
TEST(MemoryEntryRecord, SmallestRecordIs79BytesAndEveryCutNamesItsField) {
    auto min = encode_memory_entry(MemoryEntry{});
    ASSERT_TRUE(min);
    ASSERT_EQ(min->size(), kMinMemoryRecordBytes);
    auto e = decode_memory_entry(1, *min);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_TRUE(e->content.empty() && !e->vector && e->tags.empty() && e->associations.empty() &&
                !e->namespace_name && !e->session_id && !e->external_id && !e->source_version &&
                !e->embedding_model && !e->expires_at && e->content_hash.empty());

    // Start of each field when texts and lists are empty and optionals unset. Lengths and counts
    // take 4 bytes and flags one, so content's length at 16 puts has_vector at 20 and timestamp at
    // 21. Keep the rows in ascending order; the lookup below depends on it.
    const std::pair<size_t, const char*> starts[] = {
        {8, "id"},          {16, "content"},        {20, "has_vector"},      {21, "timestamp"},
        {29, "last_accessed"}, {37, "importance"},  {41, "access_count"},    {45, "tags"},
        {49, "associations"}, {53, "namespace"},    {54, "session_id"},      {55, "external_id"},
        {56, "source_version"}, {57, "embedding_model"}, {58, "expires_at"}, {59, "revision"},
        {67, "updated_at"}, {75, "content_hash"},
    };
    for (size_t len = 8; len < kMinMemoryRecordBytes; ++len) {
        const char* field = nullptr;
        // There is no break, so the last start not beyond len wins. A cut to 30 gives
        // last_accessed, which starts at 29 and has one of its 8 bytes; a cut to 20 leaves content
        // complete and has_vector without its byte.
        for (const auto& [start, name] : starts)
            if (start <= len) field = name;
        BinaryBuffer cut(min->begin(), min->begin() + static_cast<ptrdiff_t>(len));
        EXPECT_EQ(decode_error(1, cut), std::string("Database corrupted: Truncated binary payload reading ") + field)
            << "cut to " << len;
    }
    BinaryBuffer seven(min->begin(), min->begin() + 7);
    EXPECT_TRUE(decode_error(12, seven).starts_with("Database corrupted: Invalid memory record 12: "));
}

TEST(MemoryEntryRecord, DamagedRecordsFailWithTheirTexts) {
    auto base = encode_memory_entry(MemoryEntry{});
    ASSERT_TRUE(base);
    // Patches a fresh copy, so the cases do not affect each other. One byte is enough to set a
    // count: it is the low byte of a little-endian number whose other bytes are zero in the
    // smallest record.
    auto patched = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        BinaryBuffer b = *base;
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<ptrdiff_t>(at));
        return b;
    };
    BinaryBuffer trailing = *base;
    trailing.push_back(0);
    // Content gets length 1 and, right behind that length, the byte 0xFF, which cannot occur in
    // UTF-8. Inserting it rather than overwriting keeps the later fields intact, so the text is
    // the only damage.
    BinaryBuffer bad_utf8 = *base;
    bad_utf8[16] = 1;
    bad_utf8.insert(bad_utf8.begin() + 20, 0xFF);
    // Counts are checked against what the remaining bytes could hold. After the association count
    // 26 bytes are left, room for 3 ids of 8 bytes, so 4 is refused. A content_hash length of 1
    // has no byte behind it and is reported as truncation.
    const std::pair<BinaryBuffer, std::string> cases[] = {
        {patched(20, {2}), "Invalid boolean flag 2 for has_vector"},
        {patched(45, {8}), "Invalid count 8 for tags exceeds remaining payload"},  // 30 bytes left / 4 = 7
        {patched(49, {4}), "Invalid count 4 for associations exceeds remaining payload"},
        {patched(53, {3}), "Invalid boolean flag 3 for namespace"},
        {patched(58, {2}), "Invalid boolean flag 2 for expires_at"},
        {patched(75, {1}), "Truncated binary payload reading content_hash"},
        {trailing, "Trailing 1 bytes in memory entry"},
        {bad_utf8, "Invalid UTF-8 in content"},
    };
    for (const auto& [payload, text] : cases) EXPECT_EQ(decode_error(3, payload), "Database corrupted: " + text);
    // A count the bytes can just hold passes its own check; seven empty tags then eat the
    // bytes the association count needed.
    EXPECT_EQ(decode_error(3, patched(45, {7})), "Database corrupted: Truncated binary payload reading associations");
}

TEST(MemoryEntryRecord, JsonFormsAreReadWithTheirDefaults) {
    // Surrounding whitespace and the unknown field "extra" are accepted, and the absent revision,
    // updated_at and content_hash take their defaults.
    auto obj = decode_memory_entry(
        4, bytes_of(" {\"id\":4,\"content\":\"tide\",\"timestamp\":10,\"last_accessed\":11,\"importance\":0.25,"
                    "\"access_count\":2,\"tags\":[\"a\"],\"associations\":[7],\"vector\":null,\"extra\":{\"x\":[1]}}\n"));
    ASSERT_TRUE(obj) << obj.error().message();
    EXPECT_EQ(obj->id, 4u);
    EXPECT_EQ(obj->content, "tide");
    EXPECT_FALSE(obj->vector);
    EXPECT_EQ(obj->importance, 0.25f);
    EXPECT_EQ(obj->tags, std::pmr::vector<MemoryText>{"a"});
    EXPECT_EQ(obj->associations, std::vector<uint64_t>{7});
    EXPECT_EQ(obj->revision, 0u);
    EXPECT_EQ(obj->updated_at, 0u);
    EXPECT_TRUE(obj->content_hash.empty());

    // Elements are matched by position, 18 in all, and null leaves an optional unset, as for
    // session_id between "ns" and "e".
    auto arr = decode_memory_entry(5, bytes_of("[5,\"x\",[1.5,2],1,2,1,0,[],[],\"ns\",null,\"e\",null,\"m\",99,2,3,\"h\"]"));
    ASSERT_TRUE(arr) << arr.error().message();
    EXPECT_EQ(arr->vector, (MemoryVector{1.5f, 2.0f}));
    EXPECT_EQ(arr->namespace_name, std::optional<MemoryText>("ns"));
    EXPECT_FALSE(arr->session_id);
    EXPECT_EQ(arr->embedding_model, std::optional<MemoryText>("m"));
    EXPECT_EQ(arr->expires_at, std::optional<uint64_t>(99));
    EXPECT_EQ(arr->revision, 2u);
    EXPECT_EQ(arr->content_hash, "h");
    // Ends after associations, the ninth element; the nine behind it may be left out, while an
    // array of two is refused below.
    auto short_arr = decode_memory_entry(6, bytes_of("[6,\"x\",null,1,2,1,0,[],[]]"));
    ASSERT_TRUE(short_arr) << short_arr.error().message();
    EXPECT_FALSE(short_arr->namespace_name);

    // The columns show where parsing gave up: 12 is the closing quote of the second "id", 104 the
    // object's closing brace, 63 the comma after the eighteenth element. The 8 in each text is the
    // row key, not the id in the JSON.
    const std::pair<const char*, const char*> refused[] = {
        {"{\"id\":1,\"id\":2}", "Database corrupted: Invalid memory record 8: duplicate field `id` at line 1 column 12"},
        {"{\"id\":1,\"content\":\"x\",\"timestamp\":1,\"last_accessed\":1,\"importance\":1,\"access_count\":1,"
         "\"associations\":[]}",
         "Database corrupted: Invalid memory record 8: missing field `tags` at line 1 column 104"},
        {"[1,\"x\",null,1,2,1,0,[],[],null,null,null,null,null,null,0,0,\"\",1]",
         "Database corrupted: Invalid memory record 8: trailing characters at line 1 column 63"},
        {"[1,\"x\"]", "Database corrupted: Invalid memory record 8: invalid length 2, expected struct MemoryEntry with 18 "
                      "elements at line 1 column 7"},
        {"", "Database corrupted: Invalid memory record 8: EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& [text, message] : refused) EXPECT_EQ(decode_error(8, bytes_of(text)), message) << text;
}

}  // namespace
}  // namespace pelmora
