// Register-only throughput of the vector operations the tiles are made of, on one core, as
// operations per cycle of the FMA pipes (an FMA alone runs two per cycle, so 2.00 is "every
// pipe that can take it"), and mixes that show which operations share those pipes. What the
// prompt's "of FMA cap" can reach follows from it: the cap counts the multiplies and FMAs of
// the fixed summation order, and everything else a tile issues must fit beside them.
#pragma once

#include <optional>

namespace halvoren::bench {

// Register-only throughput of each kind alone at one vector width, in operations per FMA-pipe
// cycle (the 512-bit FMA's is 2 by that definition).
struct WidthRates {
    double fma = 0, mul = 0, add = 0, cvt = 0, permps = 0, permb = 0, pshufb = 0, psrlw = 0, pandd = 0;
    double bcast8 = 0, bcastss = 0, loadu = 0;  // memory-operand kinds: vbroadcastf32x8 (512 only), vbroadcastss, vmovups
};
struct PipeRates {
    double cycle_s = 0;  // the FMA-pipe cycle
    WidthRates w512, w256;
};

// The rates above; none without AVX-512 with VBMI.
[[nodiscard]] std::optional<PipeRates> measure_pipe_rates();

// Prints the table (needs AVX-512; prints a line saying so otherwise).
void run_pipe_probe();

}  // namespace halvoren::bench
