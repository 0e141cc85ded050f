// The decode kernels' compute cap: the vector operations the one-token tiles issue per weight
// block (counted from their inner loops), against the pipe probe's throughput of each kind,
// give the fewest FMA-pipe cycles a block can take; the FMA peak measured beside a decode then
// turns one step's cost into the highest token rate the kernels allow, whatever the memory
// delivers. It is a ceiling: every kind runs at its own rate alone, and all of them together no
// faster than the fastest kind, so real overlap can only make a step slower.
#pragma once

#include <cstdint>
#include <optional>

#include "bench/decode_large/bench_model_file.h"
#include "bench/decode_large/pipe_probe.h"
#include "engine/compute/kernels/kernel_table.h"
#include "engine/core/ggml_type.h"

namespace halvoren::bench {

// One block of the tile a decode step runs (several rows against one activation; the
// operations the rows share counted once per row), by kind.
struct KernelOps {
    unsigned width;  // vector bits: 512 (row-pair tiles) or 256 (AVX2 row tiles)
    double bytes;    // the weight bytes the counts cover: a row pair's block, or one row's
    double fma, mul, add, cvt;  // vfmadd/vfnmadd, vmulps, vaddps/vsubps, vcvtdq2ps/vcvtph2ps
    double permps, permb;       // vpermps/vpermi2ps/vpermt2ps, vpermt2b
    double cross;               // other lane-crossing moves: vpmovsx/zx, vextract/vinsert, register broadcasts
    double lane;                // in-lane shuffles and moves: vpunpck, vmovq/vmovd/vpinsrq, vmovshdup
    double shift, logic;        // vpsrl/vpsll; vpand/vpor/vpternlog/vpadd/vpsub
    double loads, bcast8, bcastss;  // vmovdqu/vmovups and folded loads (and stores), vbroadcastf32x8, vbroadcastss/sd
};

// The counts for the decode tiles `table` runs for the type (the AVX-512 ones with or without
// VBMI, or the AVX2 ones); none when the type has no counted tiles there.
[[nodiscard]] std::optional<KernelOps> decode_kernel_ops(GgmlType type, const KernelTable& table);
// The same for the active kernel table.
[[nodiscard]] std::optional<KernelOps> decode_kernel_ops(GgmlType type);

struct DecodeCost {
    double ops_per_byte = 0;     // vector operations (loads included) per weight byte
    double cycles_per_byte = 0;  // FMA-pipe cycles per weight byte at the cap
    double fma_slots_per_byte = 0;  // the FMAs of the kernel's width that would fit in those cycles
    const char* limit = "";      // the kind, or "vector pipes" / "load ports" for all of them together
};

[[nodiscard]] DecodeCost decode_cost(const KernelOps& ops, const PipeRates& rates);

// One decode step at the cap over the file's layers and output matrix, in FMAs of the kernels'
// width (the FMA peak in those lanes turns it into seconds); 0 when a type it reads has no
// counts.
[[nodiscard]] double token_decode_fma_slots(const ModelShape& shape, GgmlType type, const PipeRates& rates);

// Prints each type's counts and cost (the file types and Q6_K, the Q4_K files' output matrix).
void print_decode_costs(const PipeRates& rates);

}  // namespace halvoren::bench
