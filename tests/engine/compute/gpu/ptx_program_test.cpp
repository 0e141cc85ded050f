// The embedded GPU kernel program: the text the build embeds, and (where the CUDA toolkit's
// assembler exists) that it assembles for the oldest and a newer target.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/compute/cuda/cuda_kernels.h"
#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, which then shows up as a length mismatch in the test below.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(PtxProgram, EmbeddedTextIsTheKernelFile) {
    const std::string file = read_file(std::string(HALVOREN_SOURCE_DIR) + "/engine/compute/cuda/halvoren_kernels.ptx");
    const char* text = cuda::cuda_kernel_program();
    // Comparing lengths first stops the test before two whole programs are printed, and catches
    // text cut short by an embedded zero byte.
    ASSERT_EQ(std::strlen(text), file.size());
    EXPECT_EQ(std::string(text), file);
    // The newlines at both ends and between the directives require three whole, consecutive lines
    // in this order.
    EXPECT_NE(file.find("\n.version 7.0\n.target sm_75\n.address_size 64\n"), std::string::npos);
    // The closing "(" makes the name match in full, so an entry whose name merely starts with
    // k.name does not count.
    for (const auto& k : cuda::kKernelTable) {
        EXPECT_NE(file.find(".visible .entry " + std::string(k.name) + "("), std::string::npos) << k.name;
    }
    // Row offsets are widened before they are scaled: rows past 4 GiB stay reachable.
    EXPECT_NE(file.find("mul.wide.u32"), std::string::npos);
}

// CUDA_HOME wins over PATH, and PATH is searched in order. Empty PATH entries are skipped:
// "/a::/b" tries /a/ptxas and then /b/ptxas. An empty result means not found.
std::string find_ptxas() {
    if (const char* home = std::getenv("CUDA_HOME")) {
        const std::string p = std::string(home) + "/bin/ptxas";
        if (std::filesystem::exists(p)) return p;
    }
    if (const char* path = std::getenv("PATH")) {
        std::stringstream dirs(path);
        for (std::string d; std::getline(dirs, d, ':');) {
            if (!d.empty() && std::filesystem::exists(d + "/ptxas")) return d + "/ptxas";
        }
    }
    return {};
}

TEST(PtxProgram, AssemblesForTuringAndAmpere) {
    const std::string ptxas = find_ptxas();
    if (ptxas.empty()) GTEST_SKIP() << "ptxas is neither on PATH nor under CUDA_HOME: the kernel text is not assembled";
    testing::TempDir dir;
    {
        // The enclosing block closes the stream, so the whole program is on disk before ptxas
        // reads it.
        std::ofstream out(dir.file("kernels.ptx"), std::ios::binary);
        out << cuda::cuda_kernel_program();
    }
    for (const char* arch : {"sm_75", "sm_86"}) {
        platform::RunOptions options;
        options.time_limit = std::chrono::milliseconds(120000);
        auto run = platform::run_process(
            {ptxas, std::string("-arch=") + arch, dir.file("kernels.ptx"), "-o", dir.file("kernels.cubin")}, options);
        // This one must stop the test because run is dereferenced next.
        ASSERT_TRUE(run.has_value());
        EXPECT_TRUE(run->status.success()) << arch << ": " << run->stderr_text;
        EXPECT_TRUE(std::filesystem::file_size(dir.file("kernels.cubin")) > 0) << arch;
    }
}

}  // namespace
}  // namespace halvoren
