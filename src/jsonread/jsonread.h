#pragma once

// Typed reading of JSON documents.
//
// A reader walks the document once, the way a decoder for a record asks for
// it: a string here, an object there. Every failure carries the description
// users of the files know ("missing field `x`", "invalid type: string \"x\",
// expected a boolean", "trailing characters", ...) and the line and column
// where the reader stood when it noticed. Values that have to be looked at
// before they can be decoded (variants tagged inside the object, variants
// without a tag) are first kept whole as `Content` and then decoded from it;
// failures found there have no position of their own and take the position
// of the enclosing object or array once the reader has left the value.
//
// Lines count from 1, columns count bytes from the start of the line.
//
// Nesting stops at 128 levels for every value that is decoded or kept.
// Values skipped for unknown keys nest without limit unless the reader is
// told to count them too (`SkippedNesting::Limited`).

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tolvane::jsonread {

struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

// A failure to read a document: a description and, once known, a position.
class DecodeError {
 public:
  explicit DecodeError(std::string description, std::optional<Position> position = std::nullopt);

  const std::string& description() const { return description_; }
  const std::optional<Position>& position() const { return position_; }
  // Gives the error a position unless it already has one.
  DecodeError& at_if_unset(Position position);

  // "{description} at line {line} column {column}", or the description alone
  // when no position is known.
  std::string message() const;
  // A generic error whose message is `message()`, without cause.
  base::Error to_error() const;

 private:
  std::string description_;
  std::optional<Position> position_;
};

template <typename T>
using Result = std::expected<T, DecodeError>;
using Status = std::expected<void, DecodeError>;

inline std::unexpected<DecodeError> fail(DecodeError error) {
  return std::unexpected<DecodeError>(std::move(error));
}

// The reader's descriptions. `unexpected` is what was found, in the forms
// below ("string \"x\"", "integer `5`", "null", "map", ...); `expected` names
// what the decoder wanted ("a string", "a boolean", "u32", "a sequence",
// "a map", "struct Config", "internally tagged enum X", ...).
DecodeError custom(std::string description);
DecodeError invalid_type(std::string_view unexpected, std::string_view expected);
DecodeError invalid_value(std::string_view unexpected, std::string_view expected);
DecodeError invalid_length(std::size_t length, std::string_view expected);
DecodeError missing_field(std::string_view field);
DecodeError duplicate_field(std::string_view field);
// "unknown variant `x`, expected `a`", "... expected `a` or `b`",
// "... expected one of `a`, `b`, `c`", "... there are no variants".
DecodeError unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
// "data did not match any variant of untagged enum {name}".
DecodeError no_untagged_variant(std::string_view enum_name);

// Forms of a found value inside "invalid type" and "invalid value".
std::string unexpected_string(std::string_view text);  // string "..." with escapes
std::string unexpected_unsigned(std::uint64_t value);  // integer `5`
std::string unexpected_signed(std::int64_t value);     // integer `-5`
std::string unexpected_float(double value);            // floating point `1.5`
std::string unexpected_bool(bool value);               // boolean `true`

// A value kept whole for later decoding. Objects keep their members in
// document order, duplicates included.
struct Content {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Seq, Map };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string string;
  std::vector<Content> seq;
  std::vector<std::pair<std::string, Content>> map;
  // Where the value stands in its document, when the reader that kept it
  // knows (a document read by another library); failures about the value
  // are reported there.
  std::optional<Position> position;

  // The form used in "invalid type" messages.
  std::string unexpected() const;
};

class MapAccess;
class SeqAccess;

// Checks a string the decoder received; a failure is reported at the
// string's position.
using StringCheck = std::function<Status(const std::string&)>;
using MapVisit = std::function<Status(MapAccess&)>;
using SeqVisit = std::function<Status(SeqAccess&)>;

// Where a decoder takes the next value from: a document being read
// (`Reader`) or a kept value (`ContentSource`). Each call reads one value.
class Source {
 public:
  virtual ~Source() = default;

  virtual Result<std::string> string(std::string_view expected = "a string", const StringCheck& check = {}) = 0;
  virtual Result<bool> boolean(std::string_view expected = "a boolean") = 0;
  // An integer in [0, max]; `expected` names the type ("u32").
  virtual Result<std::uint64_t> unsigned_integer(std::string_view expected, std::uint64_t max) = 0;
  virtual Result<double> floating(std::string_view expected = "f64") = 0;
  // Consumes a null and gives true; otherwise reads nothing and gives false.
  virtual Result<bool> null() = 0;
  // An object: `visit` takes its members one by one through the MapAccess
  // and must read (or ignore) each member's value.
  virtual Status map(std::string_view expected, const MapVisit& visit) = 0;
  // An array: `visit` takes its elements through the SeqAccess.
  virtual Status seq(std::string_view expected, const SeqVisit& visit) = 0;
  // An object through `map` or an array through `seq`, whichever comes;
  // anything else is an "invalid type" naming `expected`. Elements a kept
  // array still holds after `seq` fail with "invalid length"; a document
  // reports them as trailing characters.
  virtual Status map_or_seq(std::string_view expected, const MapVisit& map, const SeqVisit& seq) = 0;
  // The name of a variant: the index of `names` it equals, or "unknown
  // variant".
  virtual Result<std::size_t> variant(std::span<const std::string_view> names) = 0;
  // Any value, kept whole.
  virtual Result<Content> content() = 0;
  // Any value, checked for syntax only and dropped.
  virtual Status ignore() = 0;
};

class MapAccess {
 public:
  virtual ~MapAccess() = default;
  // The next member's key, or none after the last member.
  virtual Result<std::optional<std::string>> next_key() = 0;
  // The source of the value of the member whose key was just read.
  virtual Source& value() = 0;
};

class SeqAccess {
 public:
  virtual ~SeqAccess() = default;
  // Whether another element follows; read it from `element()`.
  virtual Result<bool> next() = 0;
  virtual Source& element() = 0;
};

// Whether values skipped for unknown keys count toward the nesting limit.
enum class SkippedNesting { Unlimited, Limited };

// Reads a document from bytes in memory; the bytes must outlive the reader.
class Reader final : public Source {
 public:
  explicit Reader(std::string_view input, SkippedNesting skipped = SkippedNesting::Unlimited);
  // A temporary string would be gone before the first read.
  template <typename S>
    requires(!std::is_lvalue_reference_v<S> && std::same_as<std::remove_cv_t<S>, std::string>)
  explicit Reader(S&& input, SkippedNesting skipped = SkippedNesting::Unlimited) = delete;

  // After the top-level value: only whitespace may follow, else "trailing
  // characters".
  Status end();
  // Skips whitespace and tells whether the input is used up, for documents
  // that hold values one after another. Unlike `end` it builds no error
  // (an error's position counts lines from the first byte).
  bool at_end();

  Result<std::string> string(std::string_view expected = "a string", const StringCheck& check = {}) override;
  Result<bool> boolean(std::string_view expected = "a boolean") override;
  Result<std::uint64_t> unsigned_integer(std::string_view expected, std::uint64_t max) override;
  Result<double> floating(std::string_view expected = "f64") override;
  Result<bool> null() override;
  Status map(std::string_view expected, const MapVisit& visit) override;
  Status seq(std::string_view expected, const SeqVisit& visit) override;
  Status map_or_seq(std::string_view expected, const MapVisit& map, const SeqVisit& seq) override;
  Result<std::size_t> variant(std::span<const std::string_view> names) override;
  Result<Content> content() override;
  Status ignore() override;

 private:
  friend class ReaderMapAccess;
  friend class ReaderSeqAccess;
  struct Number;

  std::optional<unsigned char> peek() const;
  std::optional<unsigned char> skip_whitespace();
  Position position_of(std::size_t index) const;
  DecodeError error_here(std::string description) const;
  DecodeError error_at_peek(std::string description) const;
  DecodeError& fix(DecodeError& error) const;
  Status take_colon();
  Status expect_ident(std::string_view rest);
  Result<std::string> parse_string(bool keep);
  Status parse_escape(std::string* out);
  Result<std::uint16_t> hex_escape();
  Result<Number> parse_number(bool positive, bool keep);
  DecodeError invalid_type_here(std::string_view expected);
  Status enter();
  void leave();
  // At the end of an object or array: past the closing bracket, or the
  // problem found instead (the index stays where `end_map` reports it).
  std::optional<std::string_view> close_map();
  std::optional<std::string_view> close_seq();
  Status end_map();
  Status end_seq();
  // At the opening bracket, already checked.
  Status visit_map(const MapVisit& visit);
  Status visit_seq(const SeqVisit& visit);
  Result<Content> parse_content();

  std::string_view in_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
  SkippedNesting skipped_;
  // Set after a member's key: the colon is read when its value is.
  bool pending_colon_ = false;
};

// Decodes a kept value, which must outlive the source. Failures carry the
// value's own position when it has one; otherwise the enclosing Reader
// object or array gives them its own.
class ContentSource final : public Source {
 public:
  explicit ContentSource(const Content& content) : content_(content) {}

  Result<std::string> string(std::string_view expected = "a string", const StringCheck& check = {}) override;
  Result<bool> boolean(std::string_view expected = "a boolean") override;
  Result<std::uint64_t> unsigned_integer(std::string_view expected, std::uint64_t max) override;
  Result<double> floating(std::string_view expected = "f64") override;
  Result<bool> null() override;
  Status map(std::string_view expected, const MapVisit& visit) override;
  Status seq(std::string_view expected, const SeqVisit& visit) override;
  Status map_or_seq(std::string_view expected, const MapVisit& map, const SeqVisit& seq) override;
  Result<std::size_t> variant(std::span<const std::string_view> names) override;
  Result<Content> content() override;
  Status ignore() override;

 private:
  // The failure placed at the value's position, unless it has one already.
  DecodeError located(DecodeError error) const;
  Status located(Status status) const;

  const Content& content_;
};

// Reads a whole document with `read` and checks that nothing but whitespace
// follows it.
template <typename T>
Result<T> read_document(std::string_view bytes, const std::function<Result<T>(Source&)>& read,
                        SkippedNesting skipped = SkippedNesting::Unlimited) {
  Reader reader(bytes, skipped);
  Result<T> value = read(reader);
  if (!value) return value;
  if (auto end = reader.end(); !end) return fail(end.error());
  return value;
}

// ---- Records and common shapes -------------------------------------------

// One key of a record. `read` takes the member's value; a required field that
// is absent fails with "missing field". Optional fields keep whatever the
// caller put in place before.
struct Field {
  std::string_view name;
  std::function<Status(Source&)> read;
  bool required = true;
};

// A field reader that stores what `read` gives (a function taking a Source&
// and returning a Result) into `out`.
template <typename T, typename Read>
std::function<Status(Source&)> into(T& out, Read read) {
  return [&out, read](Source& source) -> Status {
    auto value = read(source);
    if (!value) return fail(value.error());
    out = std::move(*value);
    return {};
  };
}

// How a record may be written: as an object only, or also as the array of
// its field values in the order the fields are given.
enum class StructForm { Object, ObjectOrSeq };

// Reads a record (`expected` is "struct Name" or "struct variant
// Name::Variant"). As an object: members with unknown keys are ignored, a key
// given twice fails with "duplicate field", and the first absent required
// field (in the order given) fails with "missing field". As an array (with
// `StructForm::ObjectOrSeq`): one element per field, optional fields
// included; a shorter array fails with "invalid length 2, expected struct
// Name with 3 elements", a longer one as `map_or_seq` tells.
Status read_struct(Source& source, std::string_view expected, std::initializer_list<Field> fields,
                   StructForm form = StructForm::Object);

// An object whose variant is named by the member `tag` inside it (tag and
// fields side by side, in any order). Gives the variant's index and the
// object's other members, to be decoded with a ContentSource. `expected` is
// "internally tagged enum Name".
struct Tagged {
  std::size_t variant = 0;
  Content rest;
};
Result<Tagged> read_tagged(Source& source, std::string_view tag, std::string_view expected,
                           std::span<const std::string_view> variants);

// An array, element by element ("a sequence").
template <typename T>
Result<std::vector<T>> read_vector(Source& source, const std::function<Result<T>(Source&)>& element) {
  std::vector<T> out;
  Status status = source.seq("a sequence", [&](SeqAccess& seq) -> Status {
    while (true) {
      auto more = seq.next();
      if (!more) return fail(more.error());
      if (!*more) return {};
      auto value = element(seq.element());
      if (!value) return fail(value.error());
      out.push_back(std::move(*value));
    }
  });
  if (!status) return fail(status.error());
  return out;
}

// An object read as a map from key to value, ordered by key in ascending byte
// order ("a map"); a key given twice keeps its later value.
template <typename T>
Result<std::map<std::string, T>> read_map(Source& source, const std::function<Result<T>(Source&)>& value) {
  std::map<std::string, T> out;
  Status status = source.map("a map", [&](MapAccess& map) -> Status {
    while (true) {
      auto key = map.next_key();
      if (!key) return fail(key.error());
      if (!*key) return {};
      auto v = value(map.value());
      if (!v) return fail(v.error());
      out.insert_or_assign(std::move(**key), std::move(*v));
    }
  });
  if (!status) return fail(status.error());
  return out;
}

// null as none, anything else through `value`.
template <typename T>
Result<std::optional<T>> read_optional(Source& source, const std::function<Result<T>(Source&)>& value) {
  auto is_null = source.null();
  if (!is_null) return fail(is_null.error());
  if (*is_null) return std::optional<T>();
  auto v = value(source);
  if (!v) return fail(v.error());
  return std::optional<T>(std::move(*v));
}

Result<std::string> read_string(Source& source);
Result<bool> read_bool(Source& source);
Result<std::vector<std::string>> read_string_vector(Source& source);

}  // namespace tolvane::jsonread
