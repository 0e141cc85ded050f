// The per-layer product measurements of decode_large: the seven weight matrices of one llama
// layer of the 7B and 1B shapes with random weights, run through ComputeEngine and its worker
// pool as a decode step and as a prompt chunk run them, and under load.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/ggml_type.h"

namespace halvoren::bench {

// The machine's streaming read bandwidth over a resident buffer with `threads` readers, GB/s
// (the best of three passes).
[[nodiscard]] double read_bandwidth(unsigned threads);

// Starts one busy loop per logical processor; stops them when destroyed.
class BusyLoops {
public:
    BusyLoops();
    ~BusyLoops();
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
    [[nodiscard]] unsigned count() const;

private:
    struct State;
    State* state_;
};

// Prints the per-layer table for each type at 1, 2, 4 and 8 threads; `bw[t]` is the read
// bandwidth at t threads.
void run_layer_products(const std::vector<GgmlType>& types, const double (&bw)[9]);

// Prints, per shape, type and thread count, one layer's products over a 128-position prompt
// run (the runtime's run; weights from wherever the layer fits) against the f32 FMA peak at
// the same threads: the prompt tiles' share of the FMA cap, nothing else in the way. Shapes of
// the given widths only (all when none).
void run_prompt_tiles(const std::vector<GgmlType>& types, const std::vector<uint64_t>& widths,
                      const std::vector<uint64_t>& threads);

}  // namespace halvoren::bench
