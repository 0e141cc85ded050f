/*
 * Times small blocks of vector instructions in inline assembly and converts the times to
 * operations per cycle. Macros generate one function per probe, best() keeps its fastest pass, and
 * a block of twenty 512-bit FMAs supplies the cycle length that the other times are measured
 * against. One entry point returns the rates of single kinds as data; the other takes its own
 * measurements and prints them, followed by mixes of FMAs with a second kind. Both test for
 * AVX-512 VBMI before calling a probe, and that order must stay, since a processor without these
 * instructions would fault on them.
 */
#include "bench/decode_large/pipe_probe.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "engine/compute/kernels/kernel_table.h"

namespace halvoren::bench {
namespace {

using Clock = std::chrono::steady_clock;
// At ten cycles a round, one FMA pass is 2,000,000 cycles, about 0.5 ms at 4 GHz, which dwarfs the
// cost of the two clock reads.
constexpr long kRounds = 200'000;
constexpr int kPasses = 15;  // the best pass counts: the machine is shared

// The memory probes read only from the start of this buffer. The 64-byte alignment keeps even a
// 512-bit load within one cache line.
alignas(64) float g_buffer[64];

// Register lists for the assembler's .irp: destinations 0..9, whose second copies the bodies
// name as "1\r" (10..19) and "2\r" (20..29); 30 and 31 are the sources.
#define HALVOREN_R10 "0,1,2,3,4,5,6,7,8,9"
// Naming an xmm register also covers the ymm and zmm registers that contain it. Registers 30 and
// 31 must stay out of the list, because they are inputs of the asm statement and an input cannot
// also be a clobber.
#define HALVOREN_CLOBBERS                                                                                       \
    "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",    \
        "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23",       \
        "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "memory"

// One probe: `body` repeated kRounds times; seconds. The sources hold ordinary numbers, so
// no operation meets a subnormal or a NaN.
#define HALVOREN_PROBE(name, body)                                                                       \
    [[gnu::target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512dq")]] double name() {                    \
        const float* p = g_buffer;                                                                       \
        register __m512 a asm("zmm30") = _mm512_set1_ps(1.0f);                                           \
        register __m512 b asm("zmm31") = _mm512_set1_ps(0.999f);                                         \
        const auto t0 = Clock::now();                                                                    \
        for (long i = 0; i < kRounds; ++i) asm volatile(body : : "r"(p), "v"(a), "v"(b) : HALVOREN_CLOBBERS); \
        return std::chrono::duration<double>(Clock::now() - t0).count();                                 \
    }

// Twenty independent instructions of one kind: two per register of 0..9 (1r and 2r for the
// write-only kinds, r and 2r for FMA chains).
#define HALVOREN_SINGLE(name, ins, W)                                                                 \
    HALVOREN_PROBE(name, ".irp r," HALVOREN_R10 "\n\t" ins(W, "1\\r") "\n\t" ins(W, "2\\r") "\n\t.endr")
// For r = 3 this updates registers 3 and 23. Registers 10 to 19 stay free for the second kind in a
// mix, which would otherwise overwrite the accumulators and add dependencies between the two
// kinds.
#define HALVOREN_FMA20(W) \
    ".irp r," HALVOREN_R10 "\n\tvfmadd231ps %%" W "30, %%" W "31, %%" W "\\r\n\tvfmadd231ps %%" W "30, %%" W "31, %%" W "2\\r\n\t.endr\n\t"
// Twenty FMAs beside k instructions of another kind (destinations 10..19, repeated).
#define HALVOREN_MIX(name, ins, W, list) \
    HALVOREN_PROBE(name, HALVOREN_FMA20(W) ".irp r," list "\n\t" ins(W, "1\\r") "\n\t.endr")

// Operands are in AT&T order, destination last, and the doubled percent sign yields a literal one
// in an asm template with operands. This is the only kind here that also reads its destination, so
// each FMA waits for the one that last wrote the same register; the others just overwrite theirs.
#define FMA(W, d) "vfmadd231ps %%" W "30, %%" W "31, %%" W d
#define MUL(W, d) "vmulps %%" W "30, %%" W "31, %%" W d
#define ADD(W, d) "vaddps %%" W "30, %%" W "31, %%" W d
#define CVT(W, d) "vcvtdq2ps %%" W "30, %%" W d
#define PERMPS(W, d) "vpermps %%" W "30, %%" W "31, %%" W d
#define PERMB(W, d) "vpermb %%" W "30, %%" W "31, %%" W d
#define PSHUFB(W, d) "vpshufb %%" W "30, %%" W "31, %%" W d
#define PSRLW(W, d) "vpsrlw $4, %%" W "30, %%" W d
#define PANDD(W, d) "vpandd %%" W "30, %%" W "31, %%" W d
// Writes a zmm register whatever W says, since a 32-byte broadcast has no 256-bit form. That is
// why this kind has no 256-bit probe below.
#define BCAST8(W, d) "vbroadcastf32x8 (%0), %%zmm" d
#define BCASTSS(W, d) "vbroadcastss (%0), %%" W d
#define LOADU(W, d) "vmovups (%0), %%" W d

// FMA chains: ten per copy, so the four-cycle latency never limits two pipes.
HALVOREN_PROBE(fma_512, HALVOREN_FMA20("zmm"))
HALVOREN_PROBE(fma_256, HALVOREN_FMA20("ymm"))
HALVOREN_SINGLE(mul_512, MUL, "zmm")
HALVOREN_SINGLE(mul_256, MUL, "ymm")
HALVOREN_SINGLE(add_512, ADD, "zmm")
HALVOREN_SINGLE(add_256, ADD, "ymm")
HALVOREN_SINGLE(cvt_512, CVT, "zmm")
HALVOREN_SINGLE(cvt_256, CVT, "ymm")
HALVOREN_SINGLE(permps_512, PERMPS, "zmm")
HALVOREN_SINGLE(permps_256, PERMPS, "ymm")
HALVOREN_SINGLE(permb_512, PERMB, "zmm")
HALVOREN_SINGLE(permb_256, PERMB, "ymm")
HALVOREN_SINGLE(pshufb_512, PSHUFB, "zmm")
HALVOREN_SINGLE(pshufb_256, PSHUFB, "ymm")
HALVOREN_SINGLE(psrlw_512, PSRLW, "zmm")
HALVOREN_SINGLE(psrlw_256, PSRLW, "ymm")
HALVOREN_SINGLE(pandd_512, PANDD, "zmm")
HALVOREN_SINGLE(pandd_256, PANDD, "ymm")
HALVOREN_SINGLE(bcast8_512, BCAST8, "zmm")
HALVOREN_SINGLE(bcastss_512, BCASTSS, "zmm")
HALVOREN_SINGLE(bcastss_256, BCASTSS, "ymm")
HALVOREN_SINGLE(loadu_512, LOADU, "zmm")
HALVOREN_SINGLE(loadu_256, LOADU, "ymm")
HALVOREN_MIX(fma_add_10, ADD, "zmm", HALVOREN_R10)
HALVOREN_MIX(fma_mul_10, MUL, "zmm", HALVOREN_R10)
HALVOREN_MIX(fma_cvt_10, CVT, "zmm", HALVOREN_R10)
HALVOREN_MIX(fma_psrlw_10, PSRLW, "zmm", HALVOREN_R10)
HALVOREN_MIX(fma_pandd_10, PANDD, "zmm", HALVOREN_R10)
HALVOREN_MIX(fma_permb_10, PERMB, "zmm", HALVOREN_R10)
HALVOREN_MIX(fma_pshufb_10, PSHUFB, "zmm", HALVOREN_R10)
HALVOREN_MIX(fma_bcast8_10, BCAST8, "zmm", HALVOREN_R10)
HALVOREN_MIX(fma_bcastss_10, BCASTSS, "zmm", HALVOREN_R10)
HALVOREN_MIX(fma_permps_3, PERMPS, "zmm", "0,1,2")
HALVOREN_MIX(fma_permps_5, PERMPS, "zmm", "0,1,2,3,4")
HALVOREN_MIX(fma_permps_8, PERMPS, "zmm", "0,1,2,3,4,5,6,7")
HALVOREN_MIX(fma_permps_10, PERMPS, "zmm", HALVOREN_R10)
HALVOREN_MIX(fma_permps_15, PERMPS, "zmm", HALVOREN_R10 ",0,1,2,3,4")
HALVOREN_MIX(fma_permps_20, PERMPS, "zmm", HALVOREN_R10 "," HALVOREN_R10)

double best(double (*probe)()) {
    double s = 1e30;
    for (int i = 0; i < kPasses; ++i) s = std::min(s, probe());
    return s;
}

}  // namespace

// The cycle length has to be set before the first call of rate, which reads it through the
// captured reference.
std::optional<PipeRates> measure_pipe_rates() {
    if (!detect_cpu_features().avx512vbmi) return std::nullopt;
    // Twenty FMAs per round at two per cycle: ten cycles a round.
    PipeRates r;
    // For example, a best pass of 0.5 ms over 200,000 rounds of ten cycles gives 0.25 ns a cycle.
    r.cycle_s = best(fma_512) / kRounds / 10;
    // Operations in a pass divided by the cycles it took. At 0.25 ns a cycle, 4,000,000 operations
    // in 1 ms took 4,000,000 cycles, a rate of 1.00.
    auto rate = [&r](double (*probe)()) { return 20 * kRounds * r.cycle_s / best(probe); };
    // The values are matched to the fields of WidthRates by position, and since all are doubles a
    // swapped pair would still compile. The first is the constant 2 because this same FMA defines
    // the cycle.
    r.w512 = {2,
              rate(mul_512),
              rate(add_512),
              rate(cvt_512),
              rate(permps_512),
              rate(permb_512),
              rate(pshufb_512),
              rate(psrlw_512),
              rate(pandd_512),
              rate(bcast8_512),
              rate(bcastss_512),
              rate(loadu_512)};
    // Here the FMA rate is measured, against the cycle of the 512-bit FMA. The 0 fills the bcast8
    // position, which has no 256-bit probe.
    r.w256 = {rate(fma_256),
              rate(mul_256),
              rate(add_256),
              rate(cvt_256),
              rate(permps_256),
              rate(permb_256),
              rate(pshufb_256),
              rate(psrlw_256),
              rate(pandd_256),
              0,
              rate(bcastss_256),
              rate(loadu_256)};
    return r;
}

// Repeats the measurements instead of calling measure_pipe_rates, so its figures can differ
// slightly from the returned ones.
void run_pipe_probe() {
    if (!detect_cpu_features().avx512vbmi) {
        std::printf("pipe probe: needs AVX-512 with VBMI\n");
        return;
    }
    // Twenty FMAs per round at two per cycle: ten cycles a round.
    const double fma_round = best(fma_512);
    // fma_round holds the time of a whole pass, all kRounds rounds, hence the division by kRounds
    // before the ten cycles. A cycle of 0.25 ns prints as 4.00 GHz.
    const double cycle = fma_round / kRounds / 10;
    std::printf("pipe probe, one core: FMA-pipe cycle %.3f ns (%.2f GHz)\n", cycle * 1e9, 1e-9 / cycle);
    std::printf("  alone, 20 per round, per FMA-pipe cycle:\n");
    struct Single {
        const char* name;
        double (*w512)();
        // Null when the kind has no 256-bit form; the loop below then leaves that column out.
        double (*w256)();
    };
    const Single singles[] = {{"vfmadd231ps", fma_512, fma_256}, {"vmulps", mul_512, mul_256},
                              {"vaddps", add_512, add_256},      {"vcvtdq2ps", cvt_512, cvt_256},
                              {"vpermps", permps_512, permps_256}, {"vpermb", permb_512, permb_256},
                              {"vpshufb", pshufb_512, pshufb_256}, {"vpsrlw", psrlw_512, psrlw_256},
                              {"vpandd", pandd_512, pandd_256},  {"vbroadcastf32x8 m256", bcast8_512, nullptr},
                              {"vbroadcastss m32", bcastss_512, bcastss_256}, {"vmovups m512 / m256", loadu_512, loadu_256}};
    for (const Single& s : singles) {
        std::printf("    %-22s 512 bits %5.2f", s.name, 20 * kRounds * cycle / best(s.w512));
        if (s.w256 != nullptr) std::printf("   256 bits %5.2f", 20 * kRounds * cycle / best(s.w256));
        std::printf("\n");
    }
    std::printf("  beside 20 FMAs (512 bits): the FMAs' share of their pipes (1.00: the other kind cost them nothing)\n");
    struct Mix {
        const char* name;
        // Only a printed label. The number of instructions actually issued comes from the register
        // list given to HALVOREN_MIX, so the two must be changed together.
        int count;
        double (*probe)();
    };
    // Counts above 10 write some registers of 10 to 19 twice in a round. That adds no dependency,
    // because vpermps does not read its old destination.
    const Mix mixes[] = {{"vaddps", 10, fma_add_10},          {"vmulps", 10, fma_mul_10},
                         {"vcvtdq2ps", 10, fma_cvt_10},       {"vpsrlw", 10, fma_psrlw_10},
                         {"vpandd", 10, fma_pandd_10},        {"vpermb", 10, fma_permb_10},
                         {"vpshufb", 10, fma_pshufb_10},      {"vbroadcastf32x8 m256", 10, fma_bcast8_10},
                         {"vbroadcastss m32", 10, fma_bcastss_10}, {"vpermps", 3, fma_permps_3},
                         {"vpermps", 5, fma_permps_5},        {"vpermps", 8, fma_permps_8},
                         {"vpermps", 10, fma_permps_10},      {"vpermps", 15, fma_permps_15},
                         {"vpermps", 20, fma_permps_20}};
    // Pass time of the FMAs alone over that of the mix. If ten extra instructions compete for the
    // same two pipes, 30 operations need 15 cycles instead of 10 and the share is 0.67.
    for (const Mix& m : mixes) std::printf("    + %2d %-22s %5.2f\n", m.count, m.name, fma_round / best(m.probe));
}

}  // namespace halvoren::bench
