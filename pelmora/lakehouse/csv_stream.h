// CSV and TSV reading: records, fields, the delimiter choice and read_delimited_file,
// which turns one file into a LakeTable.
//
// Records follow RFC 4180: a field that opens with a double quote runs to its closing
// quote (delimiters and line breaks inside are data, "" stands for one quote), a quote
// anywhere else is an ordinary character, and lines are joined into one record only while
// a quoted field is open. Outside quotes a '[' whose ']' follows on the same line also
// protects the delimiters up to it, so a vector literal [1,2,3] stays one field; a '[' left
// open is plain text. Every record must have as many fields as the header.
//
// A reader belongs to one thread; the field views it hands out stay valid until its next call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelmora/error/db_error.h"
#include "pelmora/lakehouse/lake_paths.h"
#include "pelmora/lakehouse/lake_table.h"
#include "pelmora/lakehouse/lake_reader.h"

namespace pelmora {

// Which '[' of a line have their ']' on the same line. A '[' left open there is plain text,
// so it hides no delimiter ("1,[x,2" is three fields). Asked with ascending positions.
class ClosingBrackets {
public:
    // Whether the '[' at `at` of `text` closes before the line's '\n' or the end of `text`.
    // Between two reset()s, `text` only grows at its end and `at` only rises.
    [[nodiscard]] bool closes(std::string_view text, size_t at);
    // Whether closes(at) is answered from what has been looked at already.
    [[nodiscard]] bool covers(size_t at) const { return at < end_; }
    void reset() { end_ = 0; }

private:
    size_t end_ = 0;              // positions before it have been paired
    size_t next_ = 0;             // first entry of closed_ not yet passed
    std::vector<size_t> closed_;  // ascending positions of '[' that close
    std::vector<size_t> open_;
};

// Reads lake CSV records from a LakeReader.
class CsvRecordReader {
public:
    // The delimiter of the records after the header; none while it is not yet known, when
    // a quote opens a field after any of ',', tab, ';' and '|'.
    explicit CsvRecordReader(LakeReader reader, std::optional<char> delimiter = std::nullopt);

    void set_delimiter(char d) { delimiter_ = d; }
    [[nodiscard]] const std::string& path() const { return reader_.path(); }
    // The line on which the record last read began, from 1.
    [[nodiscard]] uint64_t record_line() const { return record_line_; }

    // The next record as text, line ends included; false at end of input. Input that is not
    // UTF-8 is an Io error.
    [[nodiscard]] DbResult<bool> read_record(std::string& record);
    // The next record that is not blank, split into fields (the views last until the next
    // call); false at end of input.
    [[nodiscard]] DbResult<bool> next_fields(std::vector<std::string_view>& fields);
    // Per field of the record next_fields gave last: whether it was written in quotes (its
    // raw text opens with a double quote), which keeps an empty or "NULL" text apart from NULL.
    [[nodiscard]] const std::vector<uint8_t>& quoted_fields() const { return quoted_; }

private:
    // Length of the record at the start of the buffer (its '\n' included); refills as needed.
    [[nodiscard]] DbResult<size_t> record_extent(bool& quoted);
    [[nodiscard]] DbResult<void> check_utf8(std::string_view bytes) const;

    LakeReader reader_;
    std::optional<char> delimiter_;
    uint64_t next_line_ = 1;
    uint64_t record_line_ = 0;
    std::vector<std::string> owned_;  // fields of records over several lines
    std::vector<size_t> rewrite_;     // fields of one line to take their quotes out of
    std::vector<uint8_t> quoted_;     // per field of the last record
    ClosingBrackets brackets_;
};

// The header's delimiter: tab when `default_delimiter` is tab; otherwise the most frequent
// of ',', tab, ';', '|' outside quotes (ties to ',', then tab, ';', '|'), or the default
// when none occurs.
[[nodiscard]] char detect_delimiter(std::string_view header_record, char default_delimiter);

// The fields of one record (its trailing '\r' and '\n' removed first); always at least one.
// `quoted`, when given, tells per field whether it opened with a double quote.
void csv_split_fields(std::string_view record, char delimiter, std::vector<std::string>& fields);
void csv_split_fields(std::string_view record, char delimiter, std::vector<std::string>& fields,
                      ClosingBrackets& brackets, std::vector<uint8_t>* quoted = nullptr);

// One CSV or TSV file as a table. `delimiter`: none lets the header choose, with tab as
// the default when the file's own name ends in ".tsv". The header names the columns, the
// partition pairs add columns of their own; blank records are skipped and any other record
// whose field count differs from the header's fails with Corrupted "Record at line {} of
// '{}' has {} fields, the header has {}".
[[nodiscard]] DbResult<LakeTable> read_delimited_file(const std::string& path, std::optional<char> delimiter,
                                                      const PartitionPairs& partitions,
                                                      std::optional<uint64_t> row_limit);
// The same rows handed to `sink` in batches of `batch_rows` (the last may be shorter), so
// only one batch is held at a time. Fields of `text_columns` (partition values included)
// stay text.
[[nodiscard]] DbResult<void> read_delimited_batches(const std::string& path, std::optional<char> delimiter,
                                                    const PartitionPairs& partitions, std::optional<uint64_t> row_limit,
                                                    size_t batch_rows, const LakeBatchSink& sink,
                                                    const LakeTextColumns* text_columns = nullptr);

}  // namespace pelmora
