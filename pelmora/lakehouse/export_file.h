// ExportFile: a destination written whole or not at all.
//
// The bytes go to a new file inside a private folder (mkdtemp) made in the destination's
// own folder, through a 128 KiB buffer; commit() flushes it to disk and renames it over
// the destination, so a failed or abandoned export leaves the old file as it was. The
// rename replaces the destination's last path component itself: a symbolic link there is
// replaced, never followed. A replaced regular file keeps its permission bits.
#pragma once

#include <string>
#include <string_view>

#include "pelmora/error/db_error.h"
#include "platform/file.h"

namespace pelmora {

inline constexpr size_t kExportBufferBytes = 131072;

class ExportFile {
public:
    // Creates the destination's missing parent folders and the temporary file.
    [[nodiscard]] static DbResult<ExportFile> create(const std::string& destination);

    ExportFile(ExportFile&& other) noexcept;
    ExportFile& operator=(ExportFile&&) = delete;
    ExportFile(const ExportFile&) = delete;
    ExportFile& operator=(const ExportFile&) = delete;
    ~ExportFile();  // removes what commit() did not put in place

    // Text is appended to the buffer (written out whenever it fills).
    std::string& buffer() { return buffer_; }
    [[nodiscard]] DbResult<void> flush_if_full();
    [[nodiscard]] DbResult<void> commit();

private:
    ExportFile() = default;
    [[nodiscard]] DbResult<void> write_out();
    void discard();

    std::string destination_;
    std::string temp_dir_;
    std::string temp_path_;
    platform::File file_;
    std::string buffer_;
    uint64_t written_ = 0;
    bool done_ = false;
};

}  // namespace pelmora
