/*
 * Turns bytes from a file descriptor into records of fields, and formats records into lines that
 * go out through a buffer. On the way in, `next` runs a small state machine over single bytes,
 * with one byte of lookahead for quotes and line ends, and keeps the byte, line and record counts
 * that error messages quote. Column lookup and the UTF-8 check work afterwards on finished
 * records, since reading itself treats fields as raw bytes. On the way out, formatted lines
 * collect in the buffer until it would overflow, so a last `flush` is needed.
 */
#include "csv/csv.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/utf8.h"

namespace tolvane::csv {

namespace {

base::Error csv_io_error(const base::Error& io) {
  return base::Error::context("Io", fmt::format("CSV I/O error: {}", io.message()), io);
}

}  // namespace

Reader::Reader(int fd) : fd_(fd), buf_(BUFFER_SIZE) {}

// The next byte, or -1 at the end of the input.
base::Result<int> Reader::get() {
  if (pos_ == len_) {
    // The end is remembered so that later calls return -1 without reading the descriptor again;
    // `next` relies on this when the last record has no line end.
    if (eof_) return -1;
    while (true) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail(csv_io_error(base::Error::io(errno)));
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      if (n == 0) {
        eof_ = true;
        return -1;
      }
      break;
    }
  }
  ++byte_;
  // The cast keeps bytes from 0x80 up as 128 to 255; as a signed char, 0xFF would look like the -1
  // that marks the end.
  return static_cast<unsigned char>(buf_[pos_++]);
}

void Reader::give_back() {
  --pos_;
  --byte_;
}

// A byte just read from the buffer is still in it, even after a refill.
base::Result<bool> Reader::take_if(char wanted) {
  auto c = get();
  if (!c) return base::fail(c.error());
  if (*c == static_cast<unsigned char>(wanted)) return true;
  // The end of input consumed no byte, so putting one back would move the counters wrongly.
  if (*c != -1) give_back();
  return false;
}

base::Result<std::optional<Record>> Reader::next() {
  // Skip empty lines before the record.
  Record record;
  while (true) {
    auto c = get();
    if (!c) return base::fail(c.error());
    if (*c == -1) return std::optional<Record>();
    if (*c == '\n') {
      ++line_;
      continue;
    }
    if (*c == '\r') {
      if (auto lf = take_if('\n'); !lf) return base::fail(lf.error());
      ++line_;
      continue;
    }
    record.position = Position{.record = record_, .line = line_, .byte = byte_ - 1};
    give_back();
    break;
  }

  std::string field;
  bool quoted = false;      // inside a quoted part
  bool at_start = true;     // nothing of the field read yet
  bool done = false;
  while (!done) {
    auto c = get();
    if (!c) return base::fail(c.error());
    const int ch = *c;
    if (quoted) {
      // Input that ends inside a quoted part still yields the field as read so far.
      if (ch == -1) {
        record.fields.push_back(std::move(field));
        break;
      }
      if (ch == '"') {
        // A doubled quote is one quote of the field; a single one ends the quoted part.
        auto doubled = take_if('"');
        if (!doubled) return base::fail(doubled.error());
        if (*doubled) {
          field += '"';
        } else {
          quoted = false;
        }
        continue;
      }
      // A line feed inside quotes belongs to the field, but the line count must still advance for
      // the positions of later records.
      if (ch == '\n') ++line_;
      field += static_cast<char>(ch);
      continue;
    }
    switch (ch) {
      case -1:
        record.fields.push_back(std::move(field));
        done = true;
        break;
      // The comma leaves a new, empty field open, so "a," followed by a line end gives two fields,
      // the second empty.
      case ',':
        record.fields.push_back(std::move(field));
        field.clear();
        at_start = true;
        continue;
      case '\n':
        ++line_;
        record.fields.push_back(std::move(field));
        done = true;
        break;
      case '\r':
        if (auto lf = take_if('\n'); !lf) return base::fail(lf.error());
        ++line_;
        record.fields.push_back(std::move(field));
        done = true;
        break;
      case '"':
        // A quote opens a quoted part only as the first byte of a field: a"b keeps its quote,
        // while "a"b reads as ab.
        if (at_start) {
          quoted = true;
          at_start = false;
          continue;
        }
        field += '"';
        continue;
      default:
        at_start = false;
        field += static_cast<char>(ch);
        continue;
    }
  }

  ++record_;
  // The first record sets the count that later ones must match.
  if (!expected_fields_) {
    expected_fields_ = record.fields.size();
  } else if (*expected_fields_ != record.fields.size()) {
    return base::fail(base::Error::make(
        "UnequalLengths",
        fmt::format("CSV error: record {} (line: {}, byte: {}): found record with {} fields, but the previous "
                    "record has {} fields",
                    record.position.record, record.position.line, record.position.byte, record.fields.size(),
                    *expected_fields_)));
  }
  return std::optional<Record>(std::move(record));
}

base::Error deserialize_error(const Position& position, std::string_view problem) {
  return base::Error::make("Deserialize", fmt::format("CSV deserialize error: record {} (line: {}, byte: {}): {}",
                                                      position.record, position.line, position.byte, problem));
}

base::Status check_utf8(const Record& record) {
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    const std::size_t valid = base::utf8_valid_prefix(record.fields[i]);
    if (valid != record.fields[i].size()) {
      return base::fail(base::Error::make(
          "Utf8", fmt::format("CSV parse error: record {} (line {}, field: {}, byte: {}): invalid utf-8: invalid "
                              "UTF-8 in field {} near byte index {}",
                              record.position.record, record.position.line, i, record.position.byte, i, valid)));
    }
  }
  return {};
}

base::Result<std::vector<std::size_t>> column_indexes(const Record& header, std::span<const std::string_view> names,
                                                      const Position& at) {
  std::vector<std::size_t> out;
  for (const auto name : names) {
    std::optional<std::size_t> found;
    // The scan goes on after a match to catch a duplicate. Indexes come out in the order of
    // `names`: header a,b,c with names c,a gives 2,0.
    for (std::size_t i = 0; i < header.fields.size(); ++i) {
      if (header.fields[i] != name) continue;
      if (found) return base::fail(deserialize_error(at, fmt::format("duplicate field `{}`", name)));
      found = i;
    }
    if (!found) return base::fail(deserialize_error(at, fmt::format("missing field `{}`", name)));
    out.push_back(*found);
  }
  return out;
}

Writer::Writer(int fd) : fd_(fd) { buf_.reserve(BUFFER_SIZE); }

base::Status Writer::put(std::string_view bytes) {
  // Buffered bytes go out first, which keeps the output in order and the buffer within its size:
  // 8000 bytes held and 300 more exceed 8192, so the 8000 are written before the 300 are stored.
  if (buf_.size() + bytes.size() > BUFFER_SIZE) {
    if (auto f = flush(); !f) return f;
  }
  if (bytes.size() >= BUFFER_SIZE) {
    auto w = base::write_all(fd_, bytes);
    if (!w) return base::fail(csv_io_error(w.error()));
    return {};
  }
  buf_.append(bytes);
  return {};
}

std::string format_record(std::span<const std::string_view> fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ',';
    const std::string_view f = fields[i];
    if (f.find_first_of(",\"\r\n") == std::string_view::npos) {
      line += f;
      continue;
    }
    line += '"';
    for (const char c : f) {
      if (c == '"') line += '"';
      line += c;
    }
    line += '"';
  }
  line += '\n';
  return line;
}

base::Status Writer::flush() {
  if (buf_.empty()) return {};
  auto w = base::write_all(fd_, buf_);
  // Cleared even when the write failed, so a later flush does not send the same bytes again.
  buf_.clear();
  if (!w) return base::fail(csv_io_error(w.error()));
  return {};
}

}  // namespace tolvane::csv
