// Shared helpers of the local store tests: a store over a private folder and file access.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "engine/runtime/local_store/local_project_store.h"
#include "tests/support/temp_dir.h"

namespace halvoren::testing {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A store over <temp>/studio_projects.json.
struct StoreFolder {
    TempDir dir;
    std::string file = dir.file("studio_projects.json");
    [[nodiscard]] std::shared_ptr<LocalProjectStore> open(LocalStoreOptions options = {}) const {
        return LocalProjectStore::load_at(file, std::move(options));
    }
    [[nodiscard]] std::string content() const { return read_file(file); }
};

// A prose text that the readability test accepts.
inline std::string prose(const std::string& topic) {
    return "This note describes " + topic + " in plain words so that the store keeps it as text.\n";
}

}  // namespace halvoren::testing
