#include "bench/decode_large/decode_cap.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "engine/compute/kernels/kernel_table.h"
#include "engine/compute/kernels/kernels_avx2.h"
#include "engine/compute/kernels/kernels_avx512.h"

namespace halvoren::bench {
namespace {

// The AVX-512 tiles with VBMI, counted in their inner loops (kernels_avx512_tiles.h,
// kernels_avx512_decode.h) and checked against the compiled loops: the 4-pair Q4_0 and Q8_0
// tiles, the 3-pair Q4_K decode tile and the 2-pair Q6_K tile, one token, per row pair's
// block. Loop-invariant constants the compiler reloads each block count as loads, as do its
// spills; register copies and the tile's final reductions (once per row, not per block) are
// left out.
constexpr KernelOps kQ4_0Vbmi{512, 36, 3, 2, 1, 0.25, 5, 1, 0, 0.5, 3, 0, 3, 1, 0};
constexpr KernelOps kQ8_0Wide{512, 68, 3, 2, 1, 4.25, 1, 0, 6, 4.5, 0, 0, 3, 1, 0};
constexpr KernelOps kQ4_KVbmi{512, 288, 32, 18, 16, 3, 32, 4, 2, 35.0 / 3, 28, 0, 22, 0, 18};
// Without VBMI the Q4_0 and Q4_K tiles spread the code bytes by unpacks and widening moves
// instead of byte permutes, counted as their compiled loops' difference from the VBMI ones:
// Q4_0 per pair's block 2 vpunpck (each with its row b load folded in) and 2 vpmovzxbd for
// the vpermt2b and one shift; Q4_K per pair's block 6 vpmovzxbd, 2 vextracti64x2 and
// 2 vpunpck (row b folded in) per sub-block pair for its vpermt2b and 3 shifts, and the
// activation reloaded from memory where the VBMI tile keeps it in registers.
constexpr KernelOps kQ4_0Wide{512, 36, 3, 2, 1, 0.25, 5, 0, 2, 2.5, 2, 0, 3.75, 1, 0};
constexpr KernelOps kQ4_KWide{512, 288, 32, 18, 16, 3, 32, 0, 26, 53.0 / 3, 16, 0, 34, 0, 18};
constexpr KernelOps kQ6_KWide{512, 420, 32, 18, 0, 36, 16, 0, 64, 18, 18, 24, 29, 16, 0};
// The AVX2 row tiles (kernels_avx2_rows.cpp with kernels_avx2_blocks.h), counted in their
// source, per row's block: 4 rows for Q4_0, Q8_0 and Q4_K, 2 for Q6_K.
constexpr KernelOps kQ4_0Avx2{256, 18, 3, 2, 5, 0.25, 0, 0, 2, 0.25, 0, 6, 3.25, 0, 1};
constexpr KernelOps kQ8_0Avx2{256, 34, 3, 2, 1, 4.25, 0, 0, 4, 0.25, 0, 0, 5.25, 0, 1};
constexpr KernelOps kQ4_KAvx2{256, 144, 24, 18, 14, 35, 0, 0, 20, 4, 16, 16, 58, 0, 16};
constexpr KernelOps kQ6_KAvx2{256, 210, 32, 18, 0, 35, 0, 0, 42, 19, 18, 32, 25, 0, 16};

struct Kind {
    const char* name;
    double count, rate;
};

}  // namespace

std::optional<KernelOps> decode_kernel_ops(GgmlType type, const KernelTable& table) {
    const uint32_t id = ggml_type_id(type);
    if (!table.vector || id >= kGgmlTypeIdLimit) return std::nullopt;
    // Keyed by the kernel itself, so a table that runs other tiles gets no counts.
    struct Counted {
        QuantRowsFn kernel;
        const KernelOps& ops;
    };
    const Counted counted[] = {
        {dot_q4_0_avx512vbmi_rows, kQ4_0Vbmi}, {dot_q4_0_avx512_rows, kQ4_0Wide}, {dot_q4_0_avx2_rows, kQ4_0Avx2},
        {dot_q8_0_avx512_rows, kQ8_0Wide},     {dot_q8_0_avx2_rows, kQ8_0Avx2},   {dot_q4_k_avx512vbmi_rows, kQ4_KVbmi},
        {dot_q4_k_avx512_rows, kQ4_KWide},     {dot_q4_k_avx2_rows, kQ4_KAvx2},   {dot_q6_k_avx512_rows, kQ6_KWide},
        {dot_q6_k_avx2_rows, kQ6_KAvx2},
    };
    for (const Counted& c : counted) {
        if (table.quant_rows[id] == c.kernel) return c.ops;
    }
    return std::nullopt;
}

std::optional<KernelOps> decode_kernel_ops(GgmlType type) { return decode_kernel_ops(type, active_kernel_table()); }

DecodeCost decode_cost(const KernelOps& o, const PipeRates& rates) {
    const WidthRates& r = o.width == 512 ? rates.w512 : rates.w256;
    // Lane-crossing moves run where the permutes run; in-lane ones where vpshufb runs.
    const Kind alu[] = {{"vfmadd", o.fma, r.fma},      {"vmulps", o.mul, r.mul},      {"vaddps", o.add, r.add},
                        {"vcvt", o.cvt, r.cvt},        {"vpermps", o.permps, r.permps}, {"vpermb", o.permb, r.permb},
                        {"lane crossing", o.cross, r.permps}, {"in-lane", o.lane, r.pshufb},
                        {"shifts", o.shift, r.psrlw},  {"logic", o.logic, r.pandd}};
    const Kind memory[] = {{"loads", o.loads, r.loadu}, {"vbroadcastf32x8", o.bcast8, r.bcast8},
                           {"vbroadcastss", o.bcastss, r.bcastss}};
    DecodeCost c;
    double cycles = 0;
    auto take = [&](const char* name, double t) {
        if (t > cycles) {
            cycles = t;
            c.limit = name;
        }
    };
    auto together = [&](const char* name, std::initializer_list<Kind> kinds) {
        double count = 0, fastest = 0;
        for (const Kind& k : kinds) {
            count += k.count;
            fastest = std::max(fastest, k.rate);
            if (k.count > 0 && k.rate > 0) take(k.name, k.count / k.rate);
        }
        if (fastest > 0) take(name, count / fastest);
        c.ops_per_byte += count / o.bytes;
    };
    together("vector pipes", {alu[0], alu[1], alu[2], alu[3], alu[4], alu[5], alu[6], alu[7], alu[8], alu[9]});
    together("load ports", {memory[0], memory[1], memory[2]});
    c.cycles_per_byte = cycles / o.bytes;
    c.fma_slots_per_byte = c.cycles_per_byte * r.fma;
    return c;
}

double token_decode_fma_slots(const ModelShape& shape, GgmlType type, const PipeRates& rates) {
    double slots = 0;
    for (GgmlType t : {GgmlType::Q4_0, GgmlType::Q8_0, GgmlType::Q4_K, GgmlType::Q6_K}) {
        const uint64_t bytes = token_weight_bytes_in(shape, type, t);
        if (bytes == 0) continue;
        const std::optional<KernelOps> ops = decode_kernel_ops(t);
        if (!ops) return 0;
        slots += static_cast<double>(bytes) * decode_cost(*ops, rates).fma_slots_per_byte;
    }
    return slots;
}

void print_decode_costs(const PipeRates& rates) {
    bool heading = false;
    for (GgmlType t : {GgmlType::Q4_0, GgmlType::Q8_0, GgmlType::Q4_K, GgmlType::Q6_K}) {
        const std::optional<KernelOps> o = decode_kernel_ops(t);
        if (!o) continue;
        if (!heading) {
            const bool vbmi = active_kernel_table().quant_rows[ggml_type_id(GgmlType::Q4_K)] == dot_q4_k_avx512vbmi_rows;
            std::printf("decode cap, one-token %u-bit tiles%s against the pipe probe (FMA-pipe cycle %.3f ns):\n",
                        o->width, vbmi ? " with VBMI" : "", rates.cycle_s * 1e9);
            heading = true;
        }
        const DecodeCost c = decode_cost(*o, rates);
        std::printf(
            "  %-5.*s per %s (%3.0f B): %5.2f FMA %5.2f mul %5.2f add %5.2f cvt %5.2f permps %4.2f permb "
            "%5.2f crossing %5.2f in-lane %5.2f shift %5.2f logic | %5.2f loads %5.2f bcast8 %5.2f bcastss\n"
            "        = %4.2f vector ops per weight byte, %5.3f cycles per byte (limit: %s), %5.2f B per cycle\n",
            static_cast<int>(ggml_type_name(t).size()), ggml_type_name(t).data(),
            o->width == 512 ? "row pair's block" : "row's block", o->bytes, o->fma, o->mul, o->add, o->cvt, o->permps,
            o->permb, o->cross, o->lane, o->shift, o->logic, o->loads, o->bcast8, o->bcastss, c.ops_per_byte,
            c.cycles_per_byte, c.limit, 1 / c.cycles_per_byte);
    }
}

}  // namespace halvoren::bench
