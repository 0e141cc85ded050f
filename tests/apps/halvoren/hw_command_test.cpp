/*
 * Pins the exact text of the hardware report, first from profiles built by hand and then from the
 * built program. The rendering tests need no particular machine: they fill a HardwareProfile,
 * change one aspect at a time and compare the whole string, so spacing and line order count too. A
 * table test covers the small display functions that turn codes into words. The last test runs the
 * program as a child process whose environment puts a fake nvidia-smi and a fake Vulkan loader in
 * front, then cuts the output into parts. Lines that depend on the machine are matched by a
 * pattern, the adapter lines exactly.
 */
#include "apps/halvoren/hw_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "apps/halvoren/display_texts.h"
#include "tests/apps/halvoren/program_run.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

// The shift is done on a 64-bit one, so products such as 64 * kGiB, which is 2^36, do not overflow
// 32 bits.
constexpr uint64_t kGiB = uint64_t{1} << 30;

// The common starting point of the profiles with 16 cores. The available memory is 48 GiB plus
// half a GiB, so the report has to show 48.50 and a renderer that drops the fraction fails.
HardwareProfile base_profile() {
    HardwareProfile p;
    p.summary = "ram:linux-proc-meminfo, gpu:none";
    p.logical_cpus = 16;
    p.ram_total_bytes = 64 * kGiB;
    p.ram_available_bytes = 48 * kGiB + kGiB / 2;
    return p;
}

// Each case carries its full expected report, so a change to any label, column or unit in the
// renderer has to be repeated here.
TEST(HwReport, Goldens) {
    struct Case {
        const char* what;
        HardwareProfile profile;
        std::string expected;
    };
    HardwareProfile none = base_profile();

    HardwareProfile one = base_profile();
    one.summary = "ram:linux-proc-meminfo, gpu:nvidia-smi";
    one.gpus.push_back({"NVIDIA GeForce RTX 3060", 12 * kGiB, 11 * kGiB, false, GpuVendor::Nvidia});

    // Copies the one-adapter profile, so the first adapter and the summary stay as they are and
    // the new one must come out as GPU [1]. The product is taken before the division: 3 * kGiB / 2
    // is 1.5 GiB.
    HardwareProfile two = one;
    two.gpus.push_back({"NVIDIA RTX A2000", 6 * kGiB, 3 * kGiB / 2, false, GpuVendor::Nvidia});

    // Free memory of 0 is still printed, as 0.00 GiB free, and the true flag adds [Unified] at the
    // end of the line.
    HardwareProfile integrated = base_profile();
    integrated.summary = "ram:linux-proc-meminfo, gpu:linux-drm";
    integrated.gpus.push_back({"Intel GPU 8086:5917", kGiB / 2, 0, true, GpuVendor::Intel});

    // Starts from an empty profile, not from base_profile(), so it cannot use the shared head
    // below. Its expected text also fixes the two fallback constants at 8 GiB and 4 GiB.
    HardwareProfile fallback;
    fallback.summary = "ram:fallback, gpu:none";
    fallback.logical_cpus = 1;
    fallback.ram_total_bytes = FALLBACK_RAM_TOTAL_BYTES;
    fallback.ram_available_bytes = FALLBACK_RAM_AVAILABLE_BYTES;

    const std::string head =
        "  CPU logical cores : 16\n"
        "  System RAM        : 64.00 GiB total | 48.50 GiB available\n";
    const Case cases[] = {
        {"no gpu", none,
         "Halvoren Hardware Profile (ram:linux-proc-meminfo, gpu:none)\n" + head +
             "  GPU adapters      : none detected (CPU SIMD / RAM fallback)\n"},
        {"one gpu", one,
         "Halvoren Hardware Profile (ram:linux-proc-meminfo, gpu:nvidia-smi)\n" + head +
             "  GPU [0]           : NVIDIA GeForce RTX 3060 (NVIDIA) | 12.00 GiB total | 11.00 GiB free\n"},
        {"two gpus", two,
         "Halvoren Hardware Profile (ram:linux-proc-meminfo, gpu:nvidia-smi)\n" + head +
             "  GPU [0]           : NVIDIA GeForce RTX 3060 (NVIDIA) | 12.00 GiB total | 11.00 GiB free\n"
             "  GPU [1]           : NVIDIA RTX A2000 (NVIDIA) | 6.00 GiB total | 1.50 GiB free\n"},
        {"integrated", integrated,
         "Halvoren Hardware Profile (ram:linux-proc-meminfo, gpu:linux-drm)\n" + head +
             "  GPU [0]           : Intel GPU 8086:5917 (Intel) | 0.50 GiB total | 0.00 GiB free [Unified]\n"},
        {"memory fallback", fallback,
         "Halvoren Hardware Profile (ram:fallback, gpu:none)\n"
         "  CPU logical cores : 1\n"
         "  System RAM        : 8.00 GiB total | 4.00 GiB available\n"
         "  GPU adapters      : none detected (CPU SIMD / RAM fallback)\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_hw_report(c.profile), c.expected) << c.what;

    // The Vulkan probe's devices follow the adapters, every one of them in probe order.
    std::vector<VulkanDeviceInfo> vulkan(2);
    // The third field decides the bracketed vendor: 0x10005 comes out as [Other] and 0x10DE as
    // [NVIDIA]. The last field is the queue number, 0 here and 2 for the next device.
    vulkan[0] = {"llvmpipe (LLVM 15.0.6, 256 bits)", 2 * kGiB, 0x10005, 4, 0, 0};
    vulkan[1] = {"NVIDIA GeForce RTX 3060", 12 * kGiB, 0x10DE, 2, 0, 2};
    // Uses the profile without adapters, which shows that the "none detected" line stays even when
    // Vulkan devices are listed after it.
    EXPECT_EQ(render_hw_report(none, vulkan),
              "Halvoren Hardware Profile (ram:linux-proc-meminfo, gpu:none)\n" + head +
                  "  GPU adapters      : none detected (CPU SIMD / RAM fallback)\n"
                  "  Vulkan [0]        : llvmpipe (LLVM 15.0.6, 256 bits) [Other] (2.00 GiB VRAM, Queue 0)\n"
                  "  Vulkan [1]        : NVIDIA GeForce RTX 3060 [NVIDIA] (12.00 GiB VRAM, Queue 2)\n");
}

TEST(DisplayTexts, EveryCode) {
    const std::pair<GpuVendor, const char*> vendors[] = {{GpuVendor::Nvidia, "NVIDIA"}, {GpuVendor::Amd, "AMD"},
                                                         {GpuVendor::Intel, "Intel"},   {GpuVendor::Apple, "Apple"},
                                                         {GpuVendor::Unknown, "Unknown"}};
    for (const auto& [v, text] : vendors) {
        // Starting with "[" shows that the function appends to the string and does not replace it:
        // the result must be "[NVIDIA", not "NVIDIA".
        std::string out = "[";
        gpu_vendor_display(v, out);
        EXPECT_EQ(out, std::string("[") + text);
    }
    const std::pair<SimdLevel, const char*> levels[] = {{SimdLevel::ScalarUnrolled, "Scalar-Unrolled"},
                                                        {SimdLevel::Avx2Fma, "x86_64 AVX2+FMA"},
                                                        {SimdLevel::Neon, "ARM64 NEON"},
                                                        {SimdLevel::Avx512, "x86_64 AVX-512"}};
    for (const auto& [l, text] : levels) {
        std::string out;
        simd_level_display(l, out);
        EXPECT_EQ(out, text);
    }
    // A missing tier is a valid input and has its own text, "n/a".
    const std::pair<std::optional<MemoryTier>, const char*> tiers[] = {{MemoryTier::Vram, "VRAM"},
                                                                       {MemoryTier::Ram, "RAM"},
                                                                       {MemoryTier::NvmeStream, "NVMe-Stream"},
                                                                       {std::nullopt, "n/a"}};
    for (const auto& [t, text] : tiers) {
        std::string out;
        optional_tier_display(t, out);
        EXPECT_EQ(out, text);
    }
}

// The temporary stream is destroyed at the end of its statement, so the script is written out and
// closed before it is made executable. Without the mode change it could not be run as a command.
void write_script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

// The program with fake nvidia-smi scripts first on PATH and the fake Vulkan loader (two
// devices); the machine's own lines by shape.
TEST(HwBinary, FakeNvidiaSmiOnPath) {
    struct Case {
        std::string answer;
        std::string gpu_lines;
    };
    // The scripts answer with name, total and free memory, the figures in MiB. The report divides
    // by 1024: 11000 / 1024 gives 10.74 and 24564 / 1024 gives 23.99.
    const Case cases[] = {
        {"echo 'NVIDIA GeForce RTX 3060, 12288, 11000'\n",
         "  GPU [0]           : NVIDIA GeForce RTX 3060 (NVIDIA) | 12.00 GiB total | 10.74 GiB free\n"},
        {"echo 'NVIDIA GeForce RTX 4090, 24564, 24000'\necho 'Quadro P1000, 4096, 1024'\n",
         "  GPU [0]           : NVIDIA GeForce RTX 4090 (NVIDIA) | 23.99 GiB total | 23.44 GiB free\n"
         "  GPU [1]           : Quadro P1000 (NVIDIA) | 4.00 GiB total | 1.00 GiB free\n"},
    };
    // Core count and memory differ between machines, so only their form is checked: at least one
    // core, and two decimals for memory. The source of the adapters must be nvidia-smi in every
    // case.
    const std::regex head(
        "Halvoren Hardware Profile \\(ram:(linux-proc-meminfo|fallback), gpu:nvidia-smi\\)\n"
        "  CPU logical cores : [1-9][0-9]*\n"
        "  System RAM        : [0-9]+\\.[0-9]{2} GiB total \\| [0-9]+\\.[0-9]{2} GiB available\n");
    for (const auto& c : cases) {
        testing::TempDir bin;
        write_script(bin.file("nvidia-smi"), c.answer);
        // Arguments after hw change nothing, and each gets a warning.
        for (const std::vector<std::string>& args : {std::vector<std::string>{"hw"},
                                                     std::vector<std::string>{"hw", "--json", "extra"}}) {
            // The script's directory stands before the rest of PATH, so an nvidia-smi installed on
            // the machine does not answer in its place.
            const auto run = testing::run_halvoren(
                args, "PATH=" + bin.path() + ":$PATH LD_LIBRARY_PATH=" + std::string(HALVOREN_FAKE_VULKAN_DIR));
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.err, args.size() == 1 ? ""
                                                : "warning: unknown option '--json' ignored\n"
                                                  "warning: unexpected argument 'extra' ignored\n");
            // The first adapter line ends the machine's own part. Both positions are asserted
            // before use, since substr throws when it is told to start at npos.
            const auto cut = run.out.find("  GPU [");
            ASSERT_NE(cut, std::string::npos) << run.out;
            EXPECT_TRUE(std::regex_match(run.out.substr(0, cut), head)) << run.out;
            const auto vulkan = run.out.find("  Vulkan [0]        : Fake Discrete ");
            ASSERT_NE(vulkan, std::string::npos) << run.out;
            // The text between the first adapter and the first Vulkan line must equal the expected
            // lines, so an additional adapter fails as well as a missing one.
            EXPECT_EQ(run.out.substr(cut, vulkan - cut), c.gpu_lines);
            // Searching from the first Vulkan line on, and with the line break inside the pattern,
            // proves that the second device follows the first directly.
            EXPECT_NE(run.out.find(" [NVIDIA] (8.00 GiB VRAM, Queue 1)\n  Vulkan [1]        : IIII", vulkan),
                      std::string::npos)
                << run.out;
        }
    }
}

}  // namespace
}  // namespace halvoren
