#pragma once

// A small CSV reader and writer: "," between fields, fields optionally in
// double quotes (a quote inside written twice), records ended by a line
// feed, a carriage return and line feed, or a carriage return alone. The
// reader skips empty lines, requires every record to have as many fields as
// the first one, and tells where each record starts, so that errors can
// name the record, the line and the byte offset.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvane::csv {

inline constexpr std::size_t BUFFER_SIZE = 8 * 1024;

// Where a record starts: its number (the first record, usually the header,
// is 0), its line (from 1) and its byte offset (from 0).
struct Position {
  std::uint64_t record = 0;
  std::uint64_t line = 1;
  std::uint64_t byte = 0;
};

struct Record {
  std::vector<std::string> fields;  // raw bytes; not checked for UTF-8
  Position position;
};

// Reads from a file descriptor it does not own, through an 8 KiB buffer.
class Reader {
 public:
  explicit Reader(int fd);

  // The next record, or none after the last one. Errors: the read's I/O
  // error as "CSV I/O error: ..." and "CSV error: record {} (line: {}, byte:
  // {}): found record with {} fields, but the previous record has {} fields".
  base::Result<std::optional<Record>> next();

 private:
  base::Result<int> get();
  // Puts back the byte `get` just returned.
  void give_back();
  // Consumes the next byte when it is `wanted` (reading more input if the
  // buffer is used up) and tells whether it did.
  base::Result<bool> take_if(char wanted);

  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  std::uint64_t byte_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t record_ = 0;
  std::optional<std::size_t> expected_fields_;
};

// "CSV deserialize error: record {} (line: {}, byte: {}): {}".
base::Error deserialize_error(const Position& position, std::string_view problem);

// "CSV parse error: record {} (line {}, field: {}, byte: {}): invalid utf-8:
// invalid UTF-8 in field {} near byte index {}" when a field of the record is
// not UTF-8; success otherwise.
base::Status check_utf8(const Record& record);

// Maps the columns a decoder wants to their index in the header record.
// A column named twice is "duplicate field `{}`", a column that is missing
// "missing field `{}`"; both are reported as deserialize errors of the
// first record read after the header (`column_indexes` is called then).
base::Result<std::vector<std::size_t>> column_indexes(const Record& header, std::span<const std::string_view> names,
                                                      const Position& at);

// One record as the writer writes it, with its line feed.
std::string format_record(std::span<const std::string_view> fields);

// Writes to a file descriptor it does not own, through an 8 KiB buffer.
// A field is enclosed in double quotes only when it holds a comma, a double
// quote, a carriage return or a line feed. Records end with a line feed.
class Writer {
 public:
  explicit Writer(int fd);
  // Bytes already formatted with `format_record`.
  base::Status write_raw(std::string_view bytes) { return put(bytes); }
  // Writes what is buffered. Also needed after the last record.
  base::Status flush();

 private:
  base::Status put(std::string_view bytes);

  int fd_;
  std::string buf_;
};

}  // namespace tolvane::csv
