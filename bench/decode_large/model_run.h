// One whole-model measurement of decode_large, run in a process of its own so its peak
// memory and its first read of the layers are its own: load the file as the console's `run`
// does, prefill a short prompt (the first token: every resident layer is read then), decode
// greedily, then prefill a long prompt from an empty cache. Prints one table row. The read
// bandwidth is measured right before the decode and the FMA peak right after it (before the
// long prompt), at the run's thread count, so each figure is judged against the machine as it
// was then (the host is shared).
#pragma once

#include <cstdint>
#include <string>

namespace halvoren::bench {

struct ModelRunRequest {
    std::string path;
    uint64_t threads = 0;  // 0: the engine's default
    uint64_t short_prompt = 7;
    uint64_t decode_tokens = 128;
    uint64_t long_prompt = 512;  // 0 skips the long prefill
    uint64_t weight_bytes_per_token = 0;
    double read_gbps = 0;  // fallback bandwidth for a run without decode tokens
    double fused_lanes_per_token = 0;  // for the "of FMA cap" column (token_fused_lanes)
    // One decode step at the kernels' cap in FMAs of their width (token_decode_fma_slots); 0: no cap
    double decode_fma_slots_per_token = 0;
};

// The column heads printed above the rows.
void print_model_run_heading();
// Runs the measurement and prints its row; 0 on success, else 1 with the error on stderr.
int run_model_measurement(const ModelRunRequest& request);

}  // namespace halvoren::bench
