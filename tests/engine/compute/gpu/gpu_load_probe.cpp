// Prints what CudaAccelerator::load gives in this process ("loaded" or the failure text), so
// a test can try a driver library placed on LD_LIBRARY_PATH of a child process.
#include <cstdio>

#include "engine/compute/cuda/cuda_accelerator.h"

int main() {
    auto acc = halvoren::cuda::CudaAccelerator::load();
    std::printf("%s\n", acc ? "loaded" : acc.error().c_str());
    return 0;
}
