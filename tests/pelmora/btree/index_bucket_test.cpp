/*
 * Checks how index buckets, lists of values with their row ids, are written as bytes, read back,
 * edited in memory and fetched from a tree. Byte-exact cases pin the binary layout that opens with
 * 0xb7, and damaged ones pin the error text and the Corrupted kind. The same decoder also has to
 * take a legacy JSON form, which has its own accepted and refused inputs. The last test stores an
 * encoded bucket in a B-tree and reads it back by key, so encoder, tree and decoder have to agree.
 */
#include "pelmora/btree/index_bucket.h"

#include <gtest/gtest.h>

#include <cmath>

#include "pelmora/btree/btree.h"
#include "tests/pelmora/btree/btree_fixture.h"

namespace pelmora {
namespace {

Bytes hex(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(IndexBucket, ExampleBytesAndRoundTrip) {
    IndexBucket b;
    // Row ids keep their insertion order and are stored as zigzag differences from the previous
    // id, starting at 0: 3, 7, 2 gives +3, +4, -5, written as 06, 08, 09. Sorting the ids would
    // change these bytes.
    for (uint64_t id : {3, 7, 2}) b.insert(Value::integer(5), id);
    EXPECT_EQ(*encode_index_bucket(b), hex({0xb7, 0x01, 0x01, 0x03, 0x01, 0x03, 0x05, 0x03, 0x06, 0x08, 0x09}));
    EXPECT_EQ(*encode_index_bucket(IndexBucket{}), hex({0xb7, 0x01, 0x00}));
    // No bytes at all decode to an empty bucket, not to an error.
    EXPECT_TRUE(decode_index_bucket(Bytes{})->entries.empty());

    IndexBucket many;
    // The steps between these ids wrap around 64 bits, and the ids must still come back exact and
    // in this order. Spelling out uint64_t gives the braced list the single element type it needs.
    for (uint64_t id : {UINT64_MAX, uint64_t{0}, uint64_t{100}, uint64_t{99}, uint64_t{1}}) many.insert(Value::text("a"), id);
    many.insert(Value::null(), 42);
    many.insert(Value::blob({1, 2}), 1);
    auto back = decode_index_bucket(*encode_index_bucket(many));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->entries.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(back->entries[i].value == many.entries[i].value);
        EXPECT_EQ(back->entries[i].row_ids, many.entries[i].row_ids);
    }
}

TEST(IndexBucket, DecodeErrors) {
    struct Case {
        Bytes bytes;
        std::string text;
    };
    // A count of 5 with nothing after it is refused at once, while a count of 1 passes that check
    // and fails at the next varint, so the limit is looser than the bytes left. A value of one
    // byte 0x00 is a record without a value, which is a different error from a stated length of 9
    // with one byte present.
    std::vector<Case> cases = {
        {hex({0xb7, 0x02, 0x00}), "Index bucket corrupted: unsupported version"},
        {hex({0xb7}), "Index bucket corrupted: unsupported version"},
        {hex({0xb7, 0x01, 0x05}), "Index bucket corrupted: entry count exceeds payload"},
        {hex({0xb7, 0x01, 0x01}), "Unexpected EOF decoding varint"},
        {hex({0xb7, 0x01, 0x01, 0x01, 0x00, 0x00}), "Index bucket corrupted: empty value"},
        {hex({0xb7, 0x01, 0x01, 0x09, 0x01}), "Index bucket corrupted: value truncated"},
        {hex({0xb7, 0x01, 0x00, 0x00}), "Index bucket corrupted: trailing bytes"},
        {hex({0xb7, 0x01, 0x01, 0x02, 0x01, 0x01, 0x09}), "Index bucket corrupted: row count exceeds payload"},
        {hex({0xb7, 0x01, 0x01, 0x02, 0x01, 0x01, 0x02, 0x00}), "Unexpected EOF decoding varint"},
        {hex({0xb7, 0x01, 0x01, 0x02, 0x01, 0x0f, 0x00}), "Unknown type tag in record header: 0xf"},
    };
    for (const auto& c : cases) {
        auto r = decode_index_bucket(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.text);
        EXPECT_EQ(r.error().kind(), DbError::Kind::Corrupted);
    }
}

TEST(IndexBucket, InsertFindRemove) {
    IndexBucket b;
    b.insert(Value::integer(1), 7);
    b.insert(Value::integer(1), 7);
    // Integer 1 and Real 1.0 get separate entries, and NaN equals nothing, itself included, so
    // both NaN inserts add one: 1 + 1 + 2 = 4. The repeated row id 7 is stored once.
    b.insert(Value::real(1.0), 8);
    double nan = std::nan("");
    b.insert(Value::real(nan), 1);
    b.insert(Value::real(nan), 2);
    ASSERT_EQ(b.entries.size(), 4u);
    EXPECT_EQ(b.entries[0].row_ids, std::vector<uint64_t>{7});
    EXPECT_FALSE(b.find(Value::real(nan)));
    EXPECT_EQ(b.find(Value::real(-0.0)), std::nullopt);
    b.insert(Value::real(0.0), 3);
    // Zero and negative zero compare equal, so the entry stored under 0.0 is found.
    EXPECT_TRUE(b.find(Value::real(-0.0)));
    b.entries[1].row_ids.clear();  // an already empty entry
    // A remove that matches no row id returns false but still sweeps out entries without row ids,
    // taking the bucket from five entries to four.
    EXPECT_FALSE(b.remove(Value::integer(1), 99));
    EXPECT_EQ(b.entries.size(), 4u);  // the Real 1.0 entry went
    // Taking the last row id out removes its entry too, so the value is no longer found.
    EXPECT_TRUE(b.remove(Value::integer(1), 7));
    EXPECT_FALSE(b.find(Value::integer(1)));
}

TEST(IndexBucket, LegacyJson) {
    // Leading and trailing whitespace and the unknown field "x" are accepted.
    auto ok = decode_index_bucket(text(" {\"entries\":[{\"value\":{\"Integer\":5},\"row_ids\":[3,7]}],\"x\":1}\n"));
    ASSERT_TRUE(ok) << ok.error().message();
    ASSERT_EQ(ok->entries.size(), 1u);
    EXPECT_EQ(ok->entries[0].value.as_integer(), 5);
    EXPECT_EQ(ok->entries[0].row_ids, (std::vector<uint64_t>{3, 7}));
    // The outer array stands for the bucket's fields by position, so its first element is the
    // entry list. An entry with no row ids is kept, and the JSON escape becomes two UTF-8 bytes.
    auto arr = decode_index_bucket(text("[[{\"value\":\"Null\",\"row_ids\":[1]},{\"value\":{\"Text\":\"\\u00e9\"},\"row_ids\":[]}]]"));
    ASSERT_TRUE(arr) << arr.error().message();
    EXPECT_TRUE(arr->entries[0].value.is_null());
    EXPECT_EQ(arr->entries[1].value.as_text(), "\xc3\xa9");
    // Entries in their array form too, and the reader's nesting of records.
    auto entry_array = decode_index_bucket(text("{\"entries\":[[{\"Real\":2.5},[4]]]}"));
    ASSERT_TRUE(entry_array) << entry_array.error().message();
    EXPECT_EQ(entry_array->entries[0].value.as_real(), 2.5);
    EXPECT_EQ(entry_array->entries[0].row_ids, std::vector<uint64_t>{4});
    struct Bad {
        std::string text;
        const char* why;
    };
    // 1e400 overflows a double and 1e39 overflows a 32-bit float, so neither may turn into
    // infinity.
    const Bad bad[] = {
        {"{\"entries\":[],\"entries\":[]}", "duplicate field"},
        {"{\"other\":[]}", "missing field"},
        {"{\"entries\":[]} x", "trailing text"},
        {"{\"entries\":[{\"value\":\"Null\",\"row_ids\":[-1]}]}", "negative row id"},
        {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", "unclosed"},
        {"{\"entries\":[{\"value\":{\"Real\":null},\"row_ids\":[]}]}", "null is not a real"},
        {"{\"entries\":[{\"value\":{\"Real\":1e400},\"row_ids\":[]}]}", "real out of range"},
        {"{\"entries\":[{\"value\":{\"Vector\":[1e39]},\"row_ids\":[]}]}", "component beyond f32"},
        {"{\"entries\":[{\"value\":{\"Text\":\"\xff\"},\"row_ids\":[]}]}", "invalid UTF-8"},
    };
    for (const Bad& b : bad) {
        auto r = decode_index_bucket(text(b.text.c_str()));
        ASSERT_FALSE(r) << b.why;
        EXPECT_EQ(r.error().kind(), DbError::Kind::Corrupted) << b.why;
        EXPECT_TRUE(r.error().text().starts_with("Invalid legacy index bucket: ")) << r.error().text();
    }
}

TEST(IndexBucket, ReadFromTree) {
    testing::TreeDb db;
    IndexBucket b;
    b.insert(Value::text("k"), 11);
    ASSERT_TRUE(btree_insert(*db.pager, db.root, 77, *encode_index_bucket(b)));
    auto got = read_index_bucket(*db.pager, db.root, 77);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->entries[0].row_ids, std::vector<uint64_t>{11});
    // An absent key is a successful read holding no bucket, so the outer result can be
    // dereferenced here.
    EXPECT_FALSE(read_index_bucket(*db.pager, db.root, 78)->has_value());
}

}  // namespace
}  // namespace pelmora
