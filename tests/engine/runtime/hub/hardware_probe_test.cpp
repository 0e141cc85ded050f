/*
 * Tests GPU detection from the text parsers up to the full probe, then the process and memory
 * helpers. The parser tests feed literal tool output, while the probe tests put a fake nvidia-smi
 * script in a temporary folder, place that folder on PATH and read back the GPU list and the
 * summary string. A temporary folder also stands in for sysfs, so the host's own graphics cards
 * don't show up. PATH is shared by the whole process, so a PathPrefix must be alive while the
 * probe runs and gone before another test looks up programs.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "engine/runtime/hub/hardware_profile.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "tests/support/temp_dir.h"

namespace halvoren {
namespace {

using halvoren::testing::TempDir;

// Puts a folder first on PATH for one test and restores PATH afterwards.
class PathPrefix {
public:
    // With `only` set the old PATH is dropped, so a tool installed on the host can't be found.
    // Otherwise the old folders stay behind `dir`, and scripts can still find commands such as
    // sleep.
    explicit PathPrefix(const std::string& dir, bool only = false) {
        const char* old = std::getenv("PATH");
        // Copied before setenv, because the pointer from getenv may not stay valid once the
        // variable changes.
        saved_ = old ? old : "";
        std::string path = only ? dir : dir + ":" + saved_;
        setenv("PATH", path.c_str(), 1);
    }
    ~PathPrefix() { setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

void write_script(const std::string& path, const std::string& body) {
    // The temporary stream closes at the end of this statement. The script is then complete and no
    // longer open for writing, which matters because Linux can refuse to execute a file that is.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

TEST(GpuVendor, ClassifiesByFirstMatchingWordGroup) {
    struct Case {
        const char* name;
        GpuVendor vendor;
    };
    const Case cases[] = {
        {"NVIDIA GeForce RTX 3060", GpuVendor::Nvidia},
        {"Quadro P1000", GpuVendor::Nvidia},
        {"AMD RTX lookalike", GpuVendor::Nvidia},  // "rtx" is tested before "amd"
        {"AMD Radeon RX 6800", GpuVendor::Amd},
        {"Instinct MI300", GpuVendor::Amd},
        {"Intel(R) Arc(TM) A770 Graphics", GpuVendor::Intel},
        {"Intel(R) UHD Graphics 620", GpuVendor::Intel},
        {"Search Architect", GpuVendor::Intel},  // plain substring "arc"
        {"Apple M2", GpuVendor::Apple},
        {"Matrox G200", GpuVendor::Unknown},
        {"", GpuVendor::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_gpu_vendor(c.name), c.vendor) << c.name;
    EXPECT_EQ(gpu_vendor_label(GpuVendor::Nvidia), "NVIDIA");
    EXPECT_EQ(gpu_vendor_label(GpuVendor::Unknown), "Unknown");
}

TEST(NvidiaSmiOutput, ParsesMiBFieldsAndFallbacks) {
    // Sizes arrive in MiB and are stored in bytes: 12288 * 1,048,576 = 12,884,901,888. The \r\n
    // ending must not spoil the last number.
    auto gpus = parse_nvidia_smi_output("NVIDIA GeForce RTX 3060, 12288, 11000\r\n");
    ASSERT_TRUE(gpus);
    ASSERT_EQ(gpus->size(), 1u);
    EXPECT_EQ((*gpus)[0].name, "NVIDIA GeForce RTX 3060");
    EXPECT_EQ((*gpus)[0].vram_total_bytes, 12'884'901'888u);
    EXPECT_EQ((*gpus)[0].vram_free_bytes, 11'534'336'000u);
    EXPECT_EQ((*gpus)[0].vendor, GpuVendor::Nvidia);
    EXPECT_FALSE((*gpus)[0].integrated);

    // A free field that is not a number gives free = total; extra fields are ignored.
    gpus = parse_nvidia_smi_output("Tesla T4, +100, [N/A], extra\n");
    ASSERT_TRUE(gpus && gpus->size() == 1);
    EXPECT_EQ((*gpus)[0].vram_free_bytes, (*gpus)[0].vram_total_bytes);
    // A leading plus sign is accepted, so "+100" reads as 100 MiB.
    EXPECT_EQ((*gpus)[0].vram_total_bytes, 100u << 20);

    // 2^44 MiB saturates.
    gpus = parse_nvidia_smi_output("Big, 17592186044416, 1\n");
    ASSERT_TRUE(gpus && gpus->size() == 1);
    // 2^44 * 2^20 = 2^64, one more than a uint64_t can hold; wrapping would report 0 bytes.
    EXPECT_EQ((*gpus)[0].vram_total_bytes, UINT64_MAX);

    // Two-field lines are skipped; a bad total anywhere discards everything.
    gpus = parse_nvidia_smi_output("only, two\n");
    // A present but empty list means the output was readable and held no usable line. A missing
    // value, as in the checks below, means the output was rejected.
    ASSERT_TRUE(gpus);
    EXPECT_TRUE(gpus->empty());
    EXPECT_FALSE(parse_nvidia_smi_output("A, 100, 50\nB, -1, 50\n"));
    EXPECT_FALSE(parse_nvidia_smi_output("A, 1 0, 50\n"));
    // The stray byte is not valid UTF-8 and rejects the whole output, whereas "[N/A]" in the same
    // field only falls back to the total.
    EXPECT_FALSE(parse_nvidia_smi_output("A, 100, 50\xff\n"));
}

TEST(VideoControllerOutput, SkipsBasicAdaptersAndUnusableMemory) {
    auto gpus = parse_video_controller_output(
        "Microsoft Basic Display Adapter|0\r\nIntel(R) UHD Graphics 620|1073741824\r\n");
    ASSERT_EQ(gpus.size(), 1u);
    EXPECT_EQ(gpus[0].vendor, GpuVendor::Intel);
    EXPECT_TRUE(gpus[0].integrated);
    EXPECT_EQ(gpus[0].vram_total_bytes, 1'073'741'824u);
    // The input has no free figure; the expected value is 85% of the total, rounded down:
    // 1,073,741,824 * 0.85 = 912,680,550.4.
    EXPECT_EQ(gpus[0].vram_free_bytes, 912'680'550u);

    gpus = parse_video_controller_output(
        "Intel(R) Arc(TM) A770 Graphics|17179869184\n"
        "Empty RAM|\n"
        "Negative|-5\n"
        "Zero|0\n"
        "No bar here\n"
        " |100\n"
        "Two|bars|100\n"
        "Microsoft Basic Render Driver|100\n");
    // Only the Arc line survives. The others lack a positive size, a bar or a name, have one bar
    // too many, or name a basic adapter.
    ASSERT_EQ(gpus.size(), 1u);
    EXPECT_EQ(gpus[0].name, "Intel(R) Arc(TM) A770 Graphics");
    EXPECT_FALSE(gpus[0].integrated);
}

TEST(VideoControllerLines, ReadsDrmCardsUnderSysfsRoot) {
    TempDir root;
    // The folders are made before PATH is replaced further down, because the shell needs PATH to
    // find mkdir.
    auto mk = [&](const std::string& rel) { ASSERT_EQ(system(("mkdir -p '" + root.file(rel) + "'").c_str()), 0); };
    mk("class/drm/card0/device");
    // This is a connector entry rather than a card, and it must not add a line to the result.
    mk("class/drm/card0-DP-1");
    mk("class/drm/card1/device");
    std::ofstream(root.file("class/drm/card0/device/vendor")) << "0x1002\n";
    std::ofstream(root.file("class/drm/card0/device/device")) << "0x73bf\n";
    std::ofstream(root.file("class/drm/card0/device/mem_info_vram_total")) << "17163091968\n";
    std::ofstream(root.file("class/drm/card1/device/vendor")) << "0x8086\n";
    std::ofstream(root.file("class/drm/card1/device/device")) << "0x5917\n";

    TempDir empty_bin;
    PathPrefix path(empty_bin.path(), /*only=*/true);  // no lspci: names come from the ids
    // The ids lose their 0x prefix and are joined, as in 1002:73bf. card1 has no
    // mem_info_vram_total file, so its size is written as 0, which the parser then drops.
    EXPECT_EQ(video_controller_lines(root.path()), "AMD GPU 1002:73bf|17163091968\nIntel GPU 8086:5917|0\n");
    auto gpus = parse_video_controller_output(video_controller_lines(root.path()));
    ASSERT_EQ(gpus.size(), 1u);  // the card without a memory size is skipped
    EXPECT_EQ(gpus[0].vendor, GpuVendor::Amd);
}

TEST(ProbeHardware, FakeNvidiaSmiFirstOnPath) {
    TempDir bin, sysfs;
    // The script exits with 3 or 4 when its arguments differ, so a changed query in the probe
    // shows up here as a missing GPU.
    write_script(bin.file("nvidia-smi"),
                 "[ \"$1\" = \"--query-gpu=name,memory.total,memory.free\" ] || exit 3\n"
                 "[ \"$2\" = \"--format=csv,noheader,nounits\" ] || exit 4\n"
                 "echo 'NVIDIA GeForce RTX 3060, 12288, 11000'\n");
    // Declared after the folders, so PATH is put back before they are destroyed.
    PathPrefix path(bin.path());
    HardwareProfile hw = probe_hardware(sysfs.path());
    ASSERT_EQ(hw.gpus.size(), 1u);
    EXPECT_EQ(hw.gpus[0].vram_total_bytes, 12'884'901'888u);
    EXPECT_EQ(hw.gpus[0].vram_free_bytes, 11'534'336'000u);
    EXPECT_EQ(hw.summary, "ram:linux-proc-meminfo, gpu:nvidia-smi");
    // CPU count and RAM come from the real host, so only lower bounds can be checked.
    EXPECT_GE(hw.logical_cpus, 1u);
    EXPECT_GT(hw.ram_total_bytes, 0u);
}

TEST(ProbeHardware, FailingOrUnusableNvidiaSmiLeavesNoGpu) {
    const char* bodies[] = {
        "echo 'NVIDIA GeForce RTX 3060, 12288, 11000'\nexit 1\n",  // non-zero exit
        "echo 'NVIDIA GeForce RTX 3060, lots, 11000'\n",           // unparsable total
        "echo 'NVIDIA GeForce RTX 3060, 12288'\n",                 // too few fields
    };
    for (const char* body : bodies) {
        TempDir bin, sysfs;
        write_script(bin.file("nvidia-smi"), body);
        PathPrefix path(bin.path());
        HardwareProfile hw = probe_hardware(sysfs.path());
        EXPECT_TRUE(hw.gpus.empty()) << body;
        // A failed run, a rejected parse and an empty parse all end in the same summary, and the
        // RAM part is unaffected.
        EXPECT_EQ(hw.summary, "ram:linux-proc-meminfo, gpu:none") << body;
    }
}

TEST(ProbeHardware, NoToolsGivesEmptyGpuList) {
    TempDir bin, sysfs;
    PathPrefix path(bin.path(), /*only=*/true);
    HardwareProfile hw = probe_hardware(sysfs.path());
    EXPECT_TRUE(hw.gpus.empty());
    EXPECT_EQ(hw.summary, "ram:linux-proc-meminfo, gpu:none");
}

TEST(ProbeHardware, HangingNvidiaSmiIsCutOffAtTheLimit) {
    TempDir bin, sysfs;
    // The sleeping grandchild keeps the pipe open; the limit still ends the probe.
    write_script(bin.file("nvidia-smi"), "echo 'NVIDIA GeForce RTX 3060, 12288, 11000'\nsleep 600\n");
    PathPrefix path(bin.path());
    // The GPU line is already printed when the 200 ms run out, but the output of an unfinished run
    // is not used.
    HardwareProfile hw = probe_hardware(sysfs.path(), std::chrono::milliseconds(200));
    EXPECT_TRUE(hw.gpus.empty());
    EXPECT_EQ(hw.summary, "ram:linux-proc-meminfo, gpu:none");
}

TEST(RunProcess, CapturesOutputExitCodeAndTimeLimit) {
    // Exit code 7 is still a result, not an error; the error branch appears below, for a program
    // that can't be found.
    auto out = platform::run_process({"sh", "-c", "printf out; printf err >&2; exit 7"});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, "out");
    EXPECT_EQ(out->stderr_text, "err");
    ASSERT_TRUE(out->status.exit_code);
    EXPECT_EQ(*out->status.exit_code, 7);
    EXPECT_FALSE(out->timed_out);

    auto hung = platform::run_process({"sh", "-c", "sleep 600"}, {.time_limit = std::chrono::milliseconds(100)});
    ASSERT_TRUE(hung);
    EXPECT_TRUE(hung->timed_out);
    // A run stopped at the limit has no exit code, so check timed_out before reading one.
    EXPECT_FALSE(hung->status.exit_code);

    auto missing = platform::run_process({"halvoren-no-such-program-xyz"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);

    // Arguments reach the program as they are, never through a shell.
    auto literal = platform::run_process({"printf", "%s", "$(echo no); rm -rf /nothing"});
    ASSERT_TRUE(literal);
    EXPECT_EQ(literal->stdout_text, "$(echo no); rm -rf /nothing");
}

TEST(ChildProcess, PollsWithoutBlockingAndTerminates) {
    auto child = platform::ChildProcess::spawn({"sleep", "600"}, {.stdout_mode = platform::StdioMode::Null});
    ASSERT_TRUE(child);
    auto early = child->try_wait();
    ASSERT_TRUE(early);
    // The outer value says that the poll worked; the inner one is empty while the child is still
    // running.
    EXPECT_FALSE(*early);
    child->terminate();
    auto st = child->wait();
    ASSERT_TRUE(st);
    // Left alone, sleep would end normally after ten minutes, so the signal proves that
    // terminate() stopped it.
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_FALSE(child->running());
}

TEST(MemInfo, ParsesTotalAndAvailable) {
    auto st = platform::parse_meminfo("MemTotal:       24682168 kB\nMemFree:  100 kB\nMemAvailable:   24257140 kB\n");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->total_bytes, 24682168ull * 1024);
    EXPECT_EQ(st->available_bytes, 24257140ull * 1024);
    auto old_kernel = platform::parse_meminfo("MemTotal: 2048 kB\nMemFree: 1024 kB\n");
    ASSERT_TRUE(old_kernel);
    // Without MemAvailable the parser falls back to MemFree: 1024 kB * 1024 = 1,048,576 bytes.
    // MemTotal has no such fallback, as the next check shows.
    EXPECT_EQ(old_kernel->available_bytes, 1024u * 1024);
    EXPECT_FALSE(platform::parse_meminfo("MemFree: 1 kB\n"));
    EXPECT_FALSE(platform::parse_meminfo("MemTotal: lots\n"));
    EXPECT_GE(platform::logical_processor_count(), 1u);
}

}  // namespace
}  // namespace halvoren
