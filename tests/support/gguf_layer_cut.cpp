/*
 * Reads the whole source model into memory, walks its header once with a bounds-checked cursor,
 * and assembles the shortened model in a second buffer before the target is opened. Metadata
 * records are copied as raw bytes, with block counts patched in the copy. Tensor descriptors are
 * parsed instead, because dropping layers moves the data and each kept tensor needs a new offset.
 * The final two loops must visit the tensors in the same order and pad them alike, or descriptors
 * and data disagree.
 */
#include "tests/support/gguf_layer_cut.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace halvoren::testing {
namespace {

// Cursor over borrowed bytes. A failed read leaves `p` in place and clears `ok`, which nothing
// sets again, so a caller may do several reads and test once.
struct Reader {
    const std::vector<uint8_t>& b;
    size_t p = 0;
    bool ok = true;
    uint64_t num(size_t n) {
        if (p + n > b.size()) {
            ok = false;
            return 0;
        }
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t{b[p + i]} << (8 * i);
        p += n;
        return v;
    }
    std::string str() {
        const uint64_t n = num(8);
        // Compared with the bytes left, not as p + n: the length comes from the file and the sum
        // could wrap.
        if (!ok || n > b.size() - p) {
            ok = false;
            return {};
        }
        std::string s(reinterpret_cast<const char*>(b.data() + p), n);
        p += n;
        return s;
    }
    void skip_value(uint32_t type, int depth = 0) {
        // Widths by type id. Strings (8) and arrays (9) have zero because their length varies; an
        // array nested at depth 4 falls through to that zero and fails, which bounds the
        // recursion.
        static const size_t kSizes[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
        if (type == 8) {
            (void)str();
        } else if (type == 9 && depth < 4) {
            const auto elem = static_cast<uint32_t>(num(4));
            const uint64_t count = num(8);
            for (uint64_t i = 0; ok && i < count; ++i) skip_value(elem, depth + 1);
        } else if (type < 13 && kSizes[type] > 0) {
            (void)num(kSizes[type]);
        } else {
            ok = false;
        }
    }
};

void put(std::vector<uint8_t>& out, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The layer number of a "blk.N." name, or -1.
long layer_of(const std::string& name) {
    if (!name.starts_with("blk.")) return -1;
    return std::strtol(name.c_str() + 4, nullptr, 10);
}

}  // namespace

std::string write_first_layers(const std::string& source, const std::string& target, uint32_t layers) {
    std::ifstream in(source, std::ios::binary);
    if (!in) return "cannot open " + source;
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Reader r{b};
    if (b.size() < 24 || std::memcmp(b.data(), "GGUF", 4) != 0) return "not a GGUF file";
    r.p = 4;
    const uint64_t version = r.num(4);
    const uint64_t n_tensors = r.num(8);
    const uint64_t n_kv = r.num(8);

    std::vector<uint8_t> kv;
    uint64_t alignment = 32;
    for (uint64_t i = 0; r.ok && i < n_kv; ++i) {
        const size_t start = r.p;
        const std::string key = r.str();
        const auto type = static_cast<uint32_t>(r.num(4));
        const size_t value_at = r.p;
        r.skip_value(type);
        if (!r.ok) break;
        const size_t mark = kv.size();
        kv.insert(kv.end(), b.begin() + static_cast<long>(start), b.begin() + static_cast<long>(r.p));
        if (key.ends_with(".block_count") && type == 4) {
            // The value's place inside the copied record. For "llama.block_count" it is 8 + 17 + 4
            // = 29 bytes after `mark`: length, key, type.
            const size_t at = mark + (value_at - start);
            for (size_t k = 0; k < 4; ++k) kv[at + k] = static_cast<uint8_t>(layers >> (8 * k));
        }
        if (key == "general.alignment" && type == 4) {
            Reader v{b, value_at};
            alignment = v.num(4);
        }
    }
    struct Tensor {
        std::string name;
        std::vector<uint64_t> dims;
        uint32_t type;
        uint64_t offset;
        uint64_t size = 0;
    };
    std::vector<Tensor> tensors;
    for (uint64_t i = 0; r.ok && i < n_tensors; ++i) {
        Tensor t;
        t.name = r.str();
        const uint64_t n_dims = r.num(4);
        for (uint64_t d = 0; r.ok && d < n_dims && d < 8; ++d) t.dims.push_back(r.num(8));
        t.type = static_cast<uint32_t>(r.num(4));
        t.offset = r.num(8);
        tensors.push_back(std::move(t));
    }
    if (!r.ok || alignment == 0) return "malformed GGUF header";
    // Tensor offsets count from here. A header ending at 1000 with alignment 32 puts the data at
    // 1024.
    const uint64_t data_start = (r.p + alignment - 1) / alignment * alignment;
    std::vector<uint64_t> offsets;
    for (const Tensor& t : tensors) offsets.push_back(t.offset);
    std::sort(offsets.begin(), offsets.end());
    for (Tensor& t : tensors) {
        // No size is stored, so a tensor runs to the next greater offset, padding included, or to
        // the end of the file. Offsets 0 and 4096 with 6000 data bytes give sizes 4096 and 1904.
        // Tensors sharing an offset get the same size.
        auto next = std::upper_bound(offsets.begin(), offsets.end(), t.offset);
        const uint64_t end = next == offsets.end() ? b.size() - data_start : *next;
        t.size = end - t.offset;
        if (data_start + t.offset + t.size > b.size()) return "tensor data past the end of the file";
    }
    // Only after the sizes are known, since dropped tensors still bound the kept ones. With
    // `layers` 2, "blk.2." goes and a global tensor, at -1, stays.
    std::erase_if(tensors, [&](const Tensor& t) { return layer_of(t.name) >= static_cast<long>(layers); });

    std::vector<uint8_t> out;
    out.insert(out.end(), {'G', 'G', 'U', 'F'});
    put(out, version, 4);
    put(out, tensors.size(), 8);
    put(out, n_kv, 8);
    out.insert(out.end(), kv.begin(), kv.end());
    uint64_t offset = 0;
    for (const Tensor& t : tensors) {
        put(out, t.name.size(), 8);
        out.insert(out.end(), t.name.begin(), t.name.end());
        put(out, t.dims.size(), 4);
        for (const uint64_t d : t.dims) put(out, d, 8);
        put(out, t.type, 4);
        put(out, offset, 8);
        // Same rounding as the padding after each tensor's data below: 100 bytes at alignment 32
        // move the next offset by 128.
        offset += (t.size + alignment - 1) / alignment * alignment;
    }
    out.resize((out.size() + alignment - 1) / alignment * alignment, 0);
    for (const Tensor& t : tensors) {
        const auto from = b.begin() + static_cast<long>(data_start + t.offset);
        out.insert(out.end(), from, from + static_cast<long>(t.size));
        out.resize((out.size() + alignment - 1) / alignment * alignment, 0);
    }
    std::ofstream o(target, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return o ? std::string() : "cannot write " + target;
}

}  // namespace halvoren::testing
