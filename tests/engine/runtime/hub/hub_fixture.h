// A temporary models folder (HALVOREN_MODELS_DIR) and working folder for one test, with
// helpers to create files and links; the environment and working folder are restored after.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "engine/runtime/hub/hardware_profile.h"
#include "tests/support/temp_dir.h"

namespace halvoren::testing {

// A machine with 16 GiB of RAM, 12 GiB of it free, and no GPU.
inline HardwareProfile cpu_only_machine() {
    HardwareProfile hw;
    hw.ram_total_bytes = 16ull << 30;
    hw.ram_available_bytes = 12ull << 30;
    return hw;
}

class HubFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("HALVOREN_MODELS_DIR");
        if (old) saved_models_ = old;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd_ = cwd;
        models_ = tmp_.file("models");
        work_ = tmp_.file("work");
        outside_ = tmp_.file("outside");
        ::mkdir(models_.c_str(), 0755);
        ::mkdir(work_.c_str(), 0755);
        ::mkdir(outside_.c_str(), 0755);
        setenv("HALVOREN_MODELS_DIR", models_.c_str(), 1);
        ASSERT_EQ(chdir(work_.c_str()), 0);
    }
    void TearDown() override {
        if (saved_models_) setenv("HALVOREN_MODELS_DIR", saved_models_->c_str(), 1);
        else unsetenv("HALVOREN_MODELS_DIR");
        (void)chdir(saved_cwd_.c_str());
    }

    // Writes `size` bytes (not a GGUF file) and returns the path.
    static std::string write_file(const std::string& path, size_t size) {
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        return path;
    }
    std::string model(const std::string& name, size_t size) { return write_file(models_ + "/" + name, size); }
    static void link(const std::string& target, const std::string& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0); }

    TempDir tmp_;
    std::string models_, work_, outside_;

private:
    std::optional<std::string> saved_models_;
    std::string saved_cwd_;
};

}  // namespace halvoren::testing
