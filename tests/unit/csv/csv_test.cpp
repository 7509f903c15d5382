/*
 * Checks the CSV reader, column lookup, UTF-8 check and writer against exact bytes and exact error
 * texts. Input goes into an unlinked temporary file, read_all drains a Reader over it, and
 * fields_of strips the positions when only the text matters. Record numbers and byte offsets count
 * from 0 and lines from 1, with the header as record 0. The writer tests feed formatted lines back
 * through the reader, so both sides must agree on quoting.
 */
#include "csv/csv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

namespace tolvane::csv {
namespace {

// A pipe holding `bytes`, read end returned; the writer side is closed, so
// reads end at the bytes' end. Bigger inputs than a pipe holds go through
// a temporary file.
int input_fd(const std::string& bytes) {
  char name[] = "/tmp/tolvane-csv-XXXXXX";
  // mkstemp fills in the name in place, hence the array. Once unlinked, the file lives only as
  // long as the descriptor, so closing it is the whole cleanup.
  const int fd = ::mkstemp(name);
  ::unlink(name);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Holds the records read before the end or the first error; error stays empty when the input ended
// normally.
struct Read {
  std::vector<Record> records;
  std::optional<std::string> error;
};

Read read_all(const std::string& bytes) {
  const int fd = input_fd(bytes);
  Reader reader(fd);
  Read out;
  while (true) {
    auto r = reader.next();
    // next() has three outcomes: an error, a success holding nothing at the end of input, and a
    // success holding a record. The error has to be tested first, because *r is valid only on
    // success.
    if (!r) {
      out.error = r.error().message();
      break;
    }
    if (!*r) break;
    out.records.push_back(std::move(**r));
  }
  ::close(fd);
  return out;
}

std::vector<std::vector<std::string>> fields_of(const Read& read) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : read.records) out.push_back(r.fields);
  return out;
}

using Rows = std::vector<std::vector<std::string>>;

// LF, CR LF and a lone CR all end a record, and blank lines yield none. A quote is special only at
// the start of a field, so a"b stays as it is, while a doubled quote inside a quoted field gives
// one quote.
TEST(CsvReader, FieldsQuotesAndLineEnds) {
  struct Case {
    std::string input;
    Rows rows;
  };
  for (const auto& c : std::vector<Case>{
           {"", {}},
           {"a,b\n", {{"a", "b"}}},
           {"a,b", {{"a", "b"}}},
           {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
           {"a,b\rc,d\r", {{"a", "b"}, {"c", "d"}}},
           {"a,b\n\n\nc,d\n", {{"a", "b"}, {"c", "d"}}},
           {"\"a,b\",\"say \"\"hi\"\"\"\n", {{"a,b", "say \"hi\""}}},
           {"\"line\nbreak\",x\n", {{"line\nbreak", "x"}}},
           {",\n", {{"", ""}}},
           {"\"\",x\n", {{"", "x"}}},
           {"a\"b,c\n", {{"a\"b", "c"}}},
       }) {
    const Read read = read_all(c.input);
    EXPECT_FALSE(read.error) << c.input << ": " << read.error.value_or("");
    EXPECT_EQ(fields_of(read), c.rows) << c.input;
  }
}

TEST(CsvReader, PositionsCountRecordsLinesAndBytes) {
  const Read read = read_all("h1,h2\n\nabc,d\r\n\"x\ny\",z\n");
  ASSERT_EQ(read.records.size(), 3u);
  EXPECT_EQ(read.records[0].position.record, 0u);
  EXPECT_EQ(read.records[0].position.line, 1u);
  EXPECT_EQ(read.records[0].position.byte, 0u);
  EXPECT_EQ(read.records[1].position.record, 1u);
  EXPECT_EQ(read.records[1].position.line, 3u);
  EXPECT_EQ(read.records[1].position.byte, 7u);
  EXPECT_EQ(read.records[2].position.record, 2u);
  EXPECT_EQ(read.records[2].position.line, 4u);
  EXPECT_EQ(read.records[2].position.byte, 14u);
}

TEST(CsvReader, RecordsAcrossBufferBoundaries) {
  // Quotes, doubled quotes and CR LF pairs falling on every offset of the
  // 8 KiB buffer.
  std::string input;
  Rows expected;
  for (int i = 0; input.size() < 3 * BUFFER_SIZE; ++i) {
    const std::string a = std::string(static_cast<std::size_t>(i % 7), 'x') + "\"q\"";
    // Row 2 is "xx""q""",2 plus CR LF, 13 bytes, and must read back as xx"q" and 2. The changing
    // run of x's varies the row length, which shifts where the buffer ends fall.
    input += "\"" + std::string(static_cast<std::size_t>(i % 7), 'x') + "\"\"q\"\"\"," + std::to_string(i) + "\r\n";
    expected.push_back({a, std::to_string(i)});
  }
  const Read read = read_all(input);
  EXPECT_FALSE(read.error);
  EXPECT_EQ(fields_of(read), expected);
}

TEST(CsvReader, UnequalLengthsNameTheRecord) {
  const Read read = read_all("Filepath,Checksum\na,b\nc,d,e\n");
  ASSERT_TRUE(read.error);
  // The position is where the offending record starts: 18 header bytes plus 4 for "a,b" and its
  // newline give byte 22.
  EXPECT_EQ(*read.error,
            "CSV error: record 2 (line: 3, byte: 22): found record with 3 fields, but the previous record has 2 fields");
}

TEST(CsvColumns, MissingAndDuplicateColumns) {
  const Read read = read_all("Checksum,Other,Checksum\nx,y,z\n");
  ASSERT_EQ(read.records.size(), 2u);
  const std::array<std::string_view, 2> names{"Filepath", "Checksum"};
  // The caller passes the position to report, here that of the first data row: record 1 at byte
  // 24, right after the 24-byte header.
  auto missing = column_indexes(read.records[0], names, read.records[1].position);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "CSV deserialize error: record 1 (line: 2, byte: 24): missing field `Filepath`");
  const std::array<std::string_view, 1> checksum{"Checksum"};
  auto twice = column_indexes(read.records[0], checksum, read.records[1].position);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "CSV deserialize error: record 1 (line: 2, byte: 24): duplicate field `Checksum`");
  const std::array<std::string_view, 1> other{"Other"};
  // A repeated column is an error only when it is asked for; "Other" still resolves to index 1
  // beside two "Checksum" columns.
  EXPECT_EQ(column_indexes(read.records[0], other, read.records[1].position).value(), std::vector<std::size_t>{1});
}

// The reader hands over invalid bytes without complaint; check_utf8 is the step that rejects them.
// Field 1 counts from 0 and is the second one, and index 3 is the length of the valid prefix
// "bad".
TEST(CsvUtf8, InvalidFieldIsNamed) {
  const Read read = read_all("a,b\nok,bad\xff\n");
  ASSERT_EQ(read.records.size(), 2u);
  EXPECT_TRUE(check_utf8(read.records[0]));
  auto bad = check_utf8(read.records[1]);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8: invalid UTF-8 in field 1 near byte "
            "index 3");
}

// A comma, a quote, a CR or an LF forces quoting; outer spaces, "#" and an empty field next to
// another do not.
TEST(CsvWriter, QuotesOnlyWhereNeededAndRoundTrips) {
  struct Case {
    std::vector<std::string_view> fields;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {{"a", "b"}, "a,b\n"},
           {{"a,b", "c"}, "\"a,b\",c\n"},
           {{"say \"hi\"", ""}, "\"say \"\"hi\"\"\",\n"},
           {{"cr\r", "lf\n"}, "\"cr\r\",\"lf\n\"\n"},
           {{" spaced ", "#"}, " spaced ,#\n"},
       }) {
    EXPECT_EQ(format_record(c.fields), c.line);
    const Read read = read_all(c.line);
    ASSERT_EQ(read.records.size(), 1u) << c.line;
    EXPECT_EQ(read.records[0].fields, std::vector<std::string>(c.fields.begin(), c.fields.end()));
  }
}

TEST(CsvWriter, WritesThroughItsBuffer) {
  char name[] = "/tmp/tolvane-csv-XXXXXX";
  const int fd = ::mkstemp(name);
  ::unlink(name);
  Writer writer(fd);
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string a = "path/" + std::to_string(i);
    const std::array<std::string_view, 2> row{a, "sum"};
    // format_record returns its own string, so the views in row need to last only for this call.
    ASSERT_TRUE(writer.write_raw(format_record(row)));
    expected += a + ",sum\n";
  }
  // The file is complete only after flush(); rows still in the buffer would be missing from the
  // read below.
  ASSERT_TRUE(writer.flush());
  // Ten spare bytes let pread return more than expected if the writer put out too much. Reading at
  // offset 0 ignores the file position that the writes moved.
  std::string got(expected.size() + 10, '\0');
  EXPECT_EQ(::pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(expected.size()));
  got.resize(expected.size());
  EXPECT_EQ(got, expected);
  ::close(fd);
}

}  // namespace
}  // namespace tolvane::csv
