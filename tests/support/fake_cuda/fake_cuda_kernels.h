// C++ models of the GPU kernel program's 21 kernels for the fake driver. Each model checks
// the launch geometry the kernel is documented with, then computes the kernel's result on
// host memory (device pointers are host addresses in the fake).
#pragma once

#include <cstdint>

namespace fake_cuda {

struct Launch {
    unsigned grid_x = 0;
    unsigned grid_y = 0;
    unsigned block_x = 0;
    void** params = nullptr;
};

struct KernelModel {
    const char* name;
    bool (*run)(const Launch& launch);  // false: refused launch
};

// The model of the entry `name`, or null when the program has no such kernel.
const KernelModel* find_kernel_model(const char* name);

}  // namespace fake_cuda
