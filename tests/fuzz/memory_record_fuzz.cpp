// The memory entry record and the binary cursor under arbitrary bytes. The first byte
// chooses the mode:
//  - even: decode_memory_entry on the rest; an entry that decodes (record or JSON form)
//    is written as a record that decodes back to the same bytes.
//  - odd: the next byte gives a count of reader steps whose opcodes follow; the readers
//    then walk the remaining bytes, and no read may leave the payload or hand out more
//    than it holds.
#include <cstdint>
#include <span>

#include "pelmora/memory/memory_entry.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace pelmora;

void decode_mode(std::span<const uint8_t> payload) {
    auto entry = decode_memory_entry(7, payload);
    if (!entry) {
        FUZZ_CHECK(entry.error().kind() == DbError::Kind::Corrupted);
        return;
    }
    auto once = encode_memory_entry(*entry);
    FUZZ_CHECK(once.has_value());
    auto back = decode_memory_entry(7, *once);
    FUZZ_CHECK(back.has_value());
    auto twice = encode_memory_entry(*back);
    FUZZ_CHECK(twice.has_value() && *twice == *once);
}

void cursor_mode(std::span<const uint8_t> data) {
    if (data.empty()) return;
    const size_t steps = data[0] % 32;
    if (data.size() < 1 + steps) return;
    const std::span<const uint8_t> ops = data.subspan(1, steps);
    const std::span<const uint8_t> payload = data.subspan(1 + steps);
    BinaryCursor cur{payload, 0};
    for (uint8_t op : ops) {
        const size_t before = cur.remaining();
        bool ok = true;
        switch (op % 10) {
            case 0: ok = binary_read_u8(cur).has_value(); break;
            case 1: ok = binary_read_u32(cur, "f").has_value(); break;
            case 2: ok = binary_read_u64(cur, "f").has_value(); break;
            case 3: ok = binary_read_bool(cur, "f").has_value(); break;
            case 4: {
                const size_t size = 1 + op / 10 % 9;
                auto n = binary_read_count(cur, size, "f");
                if (n) FUZZ_CHECK(static_cast<uint64_t>(*n) * size <= cur.remaining());
                ok = n.has_value();
                break;
            }
            case 5: {
                auto v = binary_read_f32_vec(cur, "f");
                if (v) FUZZ_CHECK(4 * v->size() + 4 <= before);
                ok = v.has_value();
                break;
            }
            case 6: {
                auto s = binary_read_string(cur, "f");
                if (s) FUZZ_CHECK(s->size() + 4 <= before);
                ok = s.has_value();
                break;
            }
            case 7: ok = binary_read_opt_string(cur, "f").has_value(); break;
            case 8: ok = binary_read_opt_u64(cur, "f").has_value(); break;
            default: {
                auto b = binary_read_bytes(cur, op / 10);
                if (b) FUZZ_CHECK(b->data() >= payload.data() && b->data() + b->size() <= payload.data() + payload.size());
                ok = b.has_value();
                break;
            }
        }
        FUZZ_CHECK(cur.pos <= payload.size());
        FUZZ_CHECK(cur.remaining() <= before);
        if (!ok) break;
    }
    (void)binary_read_finish(payload.size(), cur.pos, "memory entry");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    if (data[0] % 2 == 0) decode_mode(rest);
    else cursor_mode(rest);
    return 0;
}
