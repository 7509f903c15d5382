/*
 * Decodes values kept as Content through the same Source interface that a live document offers,
 * and builds the record and tagged-object readers on that interface. ContentSource compares the
 * kept kind with the one the decoder asks for; its map and seq calls hand out access objects that
 * wrap each child in a further ContentSource. Errors pass through located on their way outward, so
 * the innermost value with a known position places them. read_tagged gathers the members beside
 * the tag into a Content, which a ContentSource can then feed to read_struct.
 */
#include <optional>

#include "jsonread/jsonread.h"

namespace tolvane::jsonread {

namespace {

// value() dereferences current_, which is empty until next_key has returned a key, so next_key
// must come first.
class ContentMapAccess final : public MapAccess {
 public:
  explicit ContentMapAccess(const std::vector<std::pair<std::string, Content>>& entries) : entries_(entries) {}

  Result<std::optional<std::string>> next_key() override {
    if (next_ >= entries_.size()) return std::optional<std::string>();
    // The value is wrapped before next_ moves on, so key and value come from the same entry. This
    // replaces the previous child source, so a child must be finished with before the next key is
    // requested.
    current_.emplace(entries_[next_].second);
    return std::optional<std::string>(entries_[next_++].first);
  }

  Source& value() override { return *current_; }

 private:
  const std::vector<std::pair<std::string, Content>>& entries_;
  std::size_t next_ = 0;
  std::optional<ContentSource> current_;
};

class ContentSeqAccess final : public SeqAccess {
 public:
  explicit ContentSeqAccess(const std::vector<Content>& elements) : elements_(elements) {}

  Result<bool> next() override {
    if (next_ >= elements_.size()) return false;
    current_.emplace(elements_[next_++]);
    return true;
  }

  Source& element() override { return *current_; }

  // Counts the elements handed out by next(), whether or not the visitor read them; map_or_seq
  // compares it with the array's size.
  std::size_t taken() const { return next_; }

 private:
  const std::vector<Content>& elements_;
  std::size_t next_ = 0;
  std::optional<ContentSource> current_;
};

}  // namespace

Result<std::string> ContentSource::string(std::string_view expected, const StringCheck& check) {
  if (content_.kind != Content::Kind::String) return fail(located(invalid_type(content_.unexpected(), expected)));
  if (check) {
    if (auto ok = check(content_.string); !ok) return fail(located(ok.error()));
  }
  return content_.string;
}

Result<bool> ContentSource::boolean(std::string_view expected) {
  if (content_.kind != Content::Kind::Bool) return fail(located(invalid_type(content_.unexpected(), expected)));
  return content_.boolean;
}

// A wrong kind is an invalid type, a number that does not fit an invalid value: with max 255, a
// kept unsigned 300 gives the latter and a string the former. The Signed kind is refused without
// looking at its number.
Result<std::uint64_t> ContentSource::unsigned_integer(std::string_view expected, std::uint64_t max) {
  switch (content_.kind) {
    case Content::Kind::Unsigned:
      if (content_.unsigned_value <= max) return content_.unsigned_value;
      return fail(located(invalid_value(content_.unexpected(), expected)));
    case Content::Kind::Signed:
      return fail(located(invalid_value(content_.unexpected(), expected)));
    default:
      return fail(located(invalid_type(content_.unexpected(), expected)));
  }
}

// Integers are accepted and converted; beyond 2^53 the nearest double may differ from the kept
// integer.
Result<double> ContentSource::floating(std::string_view expected) {
  switch (content_.kind) {
    case Content::Kind::Unsigned:
      return static_cast<double>(content_.unsigned_value);
    case Content::Kind::Signed:
      return static_cast<double>(content_.signed_value);
    case Content::Kind::Float:
      return content_.float_value;
    default:
      return fail(located(invalid_type(content_.unexpected(), expected)));
  }
}

// Nothing is consumed, so after a false answer the same source can still be read as another kind,
// as read_optional does.
Result<bool> ContentSource::null() { return content_.kind == Content::Kind::Null; }

Status ContentSource::map(std::string_view expected, const MapVisit& visit) {
  if (content_.kind != Content::Kind::Map) return fail(located(invalid_type(content_.unexpected(), expected)));
  ContentMapAccess access(content_.map);
  return located(visit(access));
}

// Elements the visitor leaves untaken are not reported here; map_or_seq is the call that checks
// for them.
Status ContentSource::seq(std::string_view expected, const SeqVisit& visit) {
  if (content_.kind != Content::Kind::Seq) return fail(located(invalid_type(content_.unexpected(), expected)));
  ContentSeqAccess access(content_.seq);
  return located(visit(access));
}

Status ContentSource::map_or_seq(std::string_view expected, const MapVisit& map, const SeqVisit& seq) {
  if (content_.kind == Content::Kind::Map) {
    ContentMapAccess access(content_.map);
    return located(map(access));
  }
  if (content_.kind != Content::Kind::Seq) return fail(located(invalid_type(content_.unexpected(), expected)));
  ContentSeqAccess access(content_.seq);
  // The visitor's own failure is returned before the length check, since it may have stopped early
  // because of it.
  if (auto s = seq(access); !s) return located(s);
  const std::size_t taken = access.taken();
  if (taken == content_.seq.size()) return {};
  // With five kept elements of which the visitor took three, this reads "invalid length 5,
  // expected 3 elements in sequence".
  return fail(located(invalid_length(content_.seq.size(),
                             std::to_string(taken) + (taken == 1 ? " element" : " elements") + " in sequence")));
}

Result<std::size_t> ContentSource::variant(std::span<const std::string_view> names) {
  constexpr std::string_view expected = "variant identifier";
  if (content_.kind == Content::Kind::String) {
    for (std::size_t k = 0; k < names.size(); ++k)
      if (names[k] == content_.string) return k;
    return fail(located(unknown_variant(content_.string, names)));
  }
  // Variants are named, never numbered, in these documents.
  if (content_.kind == Content::Kind::Unsigned && content_.unsigned_value >= names.size())
    return fail(located(invalid_value(content_.unexpected(),
                              "variant index 0 <= i < " + std::to_string(names.size()))));
  // An integer inside the index range also ends here: with three names, 1 is an invalid type,
  // while 3 gets the range message above.
  return fail(located(invalid_type(content_.unexpected(), expected)));
}

Result<Content> ContentSource::content() { return content_; }

Status ContentSource::ignore() { return {}; }

DecodeError ContentSource::located(DecodeError error) const {
  if (content_.position) error.at_if_unset(*content_.position);
  return error;
}

Status ContentSource::located(Status status) const {
  if (status) return status;
  return fail(located(status.error()));
}

Status read_struct(Source& source, std::string_view expected, std::initializer_list<Field> fields,
                   StructForm form) {
  // Runs parallel to fields: seen[i] belongs to the i-th field of the list.
  std::vector<bool> seen(fields.size(), false);
  MapVisit by_name = [&](MapAccess& map) -> Status {
    while (true) {
      auto key = map.next_key();
      if (!key) return fail(key.error());
      if (!*key) break;
      std::size_t index = 0;
      const Field* field = nullptr;
      for (const Field& f : fields) {
        if (f.name == **key) {
          field = &f;
          break;
        }
        ++index;
      }
      if (field == nullptr) {
        // The value must be consumed even though it is unwanted, because a source reading a
        // document can reach the next key only past it.
        if (auto s = map.value().ignore(); !s) return s;
        continue;
      }
      // Tested before the value is read, so the second value is never decoded and the output still
      // holds the first.
      if (seen[index]) return fail(duplicate_field(field->name));
      seen[index] = true;
      if (auto s = field->read(map.value()); !s) return s;
    }
    // Members may come in any order, so absence is known only after the last key.
    std::size_t index = 0;
    for (const Field& f : fields) {
      if (f.required && !seen[index]) return fail(missing_field(f.name));
      ++index;
    }
    return {};
  };
  if (form == StructForm::Object) return source.map(expected, by_name);
  // In the array form position alone selects the field, and the required flag is not consulted.
  // The index equals the number of elements read so far, which is the length reported when the
  // array runs out.
  return source.map_or_seq(expected, by_name, [&](SeqAccess& seq) -> Status {
    std::size_t index = 0;
    for (const Field& f : fields) {
      auto more = seq.next();
      if (!more) return fail(more.error());
      if (!*more) {
        const std::size_t count = fields.size();
        return fail(invalid_length(index, std::string(expected) + " with " + std::to_string(count) +
                                              (count == 1 ? " element" : " elements")));
      }
      if (auto s = f.read(seq.element()); !s) return s;
      ++index;
    }
    return {};
  });
}

Result<Tagged> read_tagged(Source& source, std::string_view tag, std::string_view expected,
                           std::span<const std::string_view> variants) {
  Tagged out;
  // Set up front so that an object holding only the tag still leaves an empty map, not a null, for
  // the later decoding.
  out.rest.kind = Content::Kind::Map;
  std::optional<std::size_t> found;
  Status status = source.map(expected, [&](MapAccess& map) -> Status {
    while (true) {
      auto key = map.next_key();
      if (!key) return fail(key.error());
      if (!*key) break;
      if (**key == tag) {
        if (found) return fail(duplicate_field(tag));
        // The variant is resolved as soon as the tag appears, so an unknown name fails before the
        // members after it are read.
        auto v = map.value().variant(variants);
        if (!v) return fail(v.error());
        found = *v;
      } else {
        auto value = map.value().content();
        if (!value) return fail(value.error());
        // Members are kept because the tag may follow them. Repeated keys are kept as well, so
        // read_struct can still report them as duplicates.
        out.rest.map.emplace_back(std::move(**key), std::move(*value));
      }
    }
    if (!found) return fail(missing_field(tag));
    return {};
  });
  if (!status) return fail(status.error());
  // The callback succeeds only once found is set, so a good status makes this dereference valid.
  out.variant = *found;
  return out;
}

Result<std::string> read_string(Source& source) { return source.string(); }

Result<bool> read_bool(Source& source) { return source.boolean(); }

Result<std::vector<std::string>> read_string_vector(Source& source) {
  return read_vector<std::string>(source, read_string);
}

}  // namespace tolvane::jsonread
