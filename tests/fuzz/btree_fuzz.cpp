// libFuzzer target over what the B-tree layer reads from disk: records, index buckets, single
// page images and small damaged trees.
// The first input byte picks the mode; the rest is the data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "pelmora/btree/btree.h"
#include "pelmora/btree/index_bucket.h"
#include "pelmora/btree/record_codec.h"
#include "pelmora/pager/pager.h"

namespace {

using namespace pelmora;

// Aborting makes libFuzzer report the input as a crash, and unlike assert it still works when
// NDEBUG is defined.
void check(bool ok) {
    if (!ok) std::abort();
}

void fuzz_record(std::span<const uint8_t> data) {
    if (data.empty()) return;
    std::vector<bool> mask;
    // Bit i of the first byte becomes mask entry i, lowest bit first: 0x05 sets entries 0 and 2.
    for (int i = 0; i < 8; ++i) mask.push_back((data[0] >> i) & 1);
    std::vector<Value> out;
    (void)decode_record(data.subspan(1), mask, out);
    // The same vector is passed again after the masked call, so the size comparison below relies
    // on decode_record replacing its contents rather than appending.
    if (!decode_record(data.subspan(1), {}, out)) return;
    // What decodes must encode and decode to the same values.
    auto again = encode_record(out);
    check(again.has_value());
    std::vector<Value> back;
    check(decode_record(*again, {}, back).has_value());
    check(back.size() == out.size());
    auto third = encode_record(back);
    // Compares the two encodings with each other, not with the input, so input bytes that decode
    // but differ from what the encoder writes are accepted.
    check(third.has_value() && *third == *again);
}

void fuzz_bucket(std::span<const uint8_t> data) {
    auto b = decode_index_bucket(data);
    if (!b) return;
    auto enc = encode_index_bucket(*b);
    check(enc.has_value());
    auto back = decode_index_bucket(*enc);
    // The entry counts must match before the loop, which indexes both lists with the same i.
    check(back.has_value() && back->entries.size() == b->entries.size());
    for (size_t i = 0; i < b->entries.size(); ++i) check(back->entries[i].row_ids == b->entries[i].row_ids);
}

void fuzz_page(std::span<const uint8_t> data) {
    if (data.size() < 2) return;
    static constexpr size_t kSizes[] = {512, 1024, 4096};
    // One byte sets both choices: 0x81 is 129, which leaves remainder 0 for 512 bytes, and its top
    // bit selects page 1.
    size_t ps = kSizes[data[0] % 3];
    uint32_t page_no = (data[0] & 0x80) ? 1 : 2;
    uint64_t key = data[1];
    Bytes page(ps, 0);
    // Short input leaves the rest of the page zero, and input beyond the page size is ignored.
    std::memcpy(page.data(), data.data() + 2, std::min(ps, data.size() - 2));
    auto hdr = read_page_header(page, page_no);
    if (!hdr) return;
    // Both cell readers run on every cell whatever type the header gives, so each also meets pages
    // meant for the other.
    for (size_t i = 0; i < hdr->cell_count; ++i) {
        (void)read_leaf_cell(page, page_no, i);
        (void)read_interior_cell(page, page_no, i);
    }
    (void)search_leaf(page, page_no, key);
    (void)find_child_page(page, page_no, *hdr, key);
    // Each editing call gets a fresh copy, so none sees the changes of the one before. The payload
    // grows with the key up to 765 bytes, more than the smallest page holds.
    Bytes copy = page;
    (void)insert_leaf_cell(copy, page_no, key, Bytes(key * 3, 7), std::nullopt);
    copy = page;
    (void)insert_interior_cell(copy, page_no, InteriorCell{9, key});
    copy = page;
    (void)remove_leaf_cell(copy, page_no, key);
    copy = page;
    (void)defragment_leaf_page(copy, page_no);
}

// One small database for the whole run, removed with its folder when the process ends.
struct TreeDb {
    std::string dir;
    std::unique_ptr<Pager> pager;
    TreeDb() {
        char tmpl[] = "/tmp/btree_fuzz_XXXXXX";
        // mkdtemp writes the final name over the X characters, so the template must be a writable
        // array and is copied to dir only afterwards.
        check(mkdtemp(tmpl) != nullptr);
        dir = tmpl;
        PagerOptions o;
        o.page_size = 512;
        auto p = Pager::open(dir + "/f.pelmo", o);
        check(p.has_value());
        pager = std::move(*p);
    }
    ~TreeDb() {
        // The pager has to go first, while its file's folder still exists. The error_code overload
        // then keeps a failed removal from throwing out of the destructor.
        pager.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Pager* tree_pager() {
    // Built on the first call, so a run that never reaches the tree mode creates no database.
    static TreeDb db;
    return db.pager.get();
}

// Up to eight 512-byte pages from the input become pages 2.. of a database; tree operations
// rooted at page 2 run over them inside a transaction that is rolled back.
void fuzz_tree(std::span<const uint8_t> data) {
    if (data.size() < 2) return;
    Pager& pager = *tree_pager();
    uint8_t ops = data[0];
    data = data.subspan(1);
    check(pager.begin_transaction().has_value());
    // Rounds up to whole pages: 513 bytes give two, the second holding one byte of input and 511
    // zeros. At least one byte is left here, so the root page is always written.
    size_t pages = std::min<size_t>(8, (data.size() + 511) / 512);
    for (size_t i = 0; i < pages; ++i) {
        auto no = pager.allocate_page();
        check(no.has_value());
        PageImage img(512, std::byte{0});
        size_t n = std::min<size_t>(512, data.size() - i * 512);
        std::memcpy(img.data(), data.data() + i * 512, n);
        check(pager.write_page(*no, img).has_value());
    }
    const uint32_t root = 2;
    auto cb = [](uint64_t, std::span<const uint8_t>) -> DbResult<bool> { return true; };
    (void)btree_get(pager, root, ops);
    (void)btree_scan_signed_range(pager, root, -5, 300, ops & 1, cb);
    (void)btree_collect_all(pager, root);
    // The same byte picks the operations and their arguments: 14 has bits 1 and 2 set, so it
    // inserts key 14 with 70 bytes and then deletes key 1.
    if (ops & 2) (void)btree_insert(pager, root, ops, Bytes(ops * 5, 1));
    if (ops & 4) (void)btree_delete(pager, root, ops >> 3);
    (void)btree_scan_all(pager, root, cb);
    // Results of the tree operations are ignored because damaged pages may make them fail, but the
    // rollback must succeed so that the next input starts from the same database and its pages
    // begin at 2 again.
    check(pager.rollback().has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without this, data[0] would be read out of bounds and size - 1 would wrap round.
    if (size == 0) return 0;
    std::span<const uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0: fuzz_record(rest); break;
        case 1: fuzz_bucket(rest); break;
        case 2: fuzz_page(rest); break;
        default: fuzz_tree(rest); break;
    }
    return 0;
}
