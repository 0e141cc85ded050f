// Register-only throughput of the vector operations the tiles are made of, on one core, as
// operations per cycle of the FMA pipes (an FMA alone runs two per cycle, so 2.00 is "every
// pipe that can take it"), and mixes that show which operations share those pipes. What the
// prompt's "of FMA cap" can reach follows from it: the cap counts the multiplies and FMAs of
// the fixed summation order, and everything else a tile issues must fit beside them.
#pragma once

namespace halvoren::bench {

// Prints the table (needs AVX-512; prints a line saying so otherwise).
void run_pipe_probe();

}  // namespace halvoren::bench
