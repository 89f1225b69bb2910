// SPDX-License-Identifier: Apache-2.0
// The listing is decoded by walking only the path apps -> app[] -> id with the JSON reader and
// handing everything else to its skip, which validates without building anything, so that
// neither memory nor stack grows with what is skipped, whatever its nesting. The body is pulled
// piece by piece and never has to be held whole.
#include "rm/listing_decoder.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "rm/json_reader.h"

namespace {

// The most bytes a member name can take and still match `field` under simple case folding: U+017F
// (two bytes) folds to s and U+212A (three bytes) to k.
constexpr std::size_t longestSpelling(std::string_view field) {
  std::size_t bytes = 0;
  for (char c : field) bytes += c == 's' ? 2 : c == 'k' ? 3 : 1;
  return bytes;
}

// Member names are kept to one byte more than any field's longest spelling: a name cut there
// matches nothing, however long it was.
constexpr std::size_t kNameKeep =
    1 + std::max({longestSpelling("apps"), longestSpelling("app"), longestSpelling("id")});

// An id decoded straight into the listing's buffer.
class IdSink final : public StringSink {
 public:
  explicit IdSink(Applications& apps) : apps_(apps) {}
  void append(const char* data, std::size_t size) override { apps_.appendToId(data, size); }

 private:
  Applications& apps_;
};

// A value that fills a field, named for the type error.
enum class Slot { kListing, kApps, kApp, kApplication, kId };

const char* describe(Slot slot) {
  switch (slot) {
    case Slot::kListing:
      return "the listing, which must be an object";
    case Slot::kApps:
      return "\"apps\", which must be an object";
    case Slot::kApp:
      return "\"apps.app\", which must be an array";
    case Slot::kApplication:
      return "an element of \"apps.app\", which must be an object";
    case Slot::kId:
      return "\"apps.app.id\", which must be a string";
  }
  return "a field";
}

// null, wherever it stands, leaves a field as it is; only a list can be set to nothing. A field
// repeated in an object decodes into what the earlier ones left, so the list and its records
// persist across repeated "apps" and "app" members.
class ListingDecoder {
 public:
  explicit ListingDecoder(ChunkSource& body) : reader_(body) {}

  Result<Applications> decode() {
    Status decoded = decodeListing();
    if (decoded) decoded = reader_.finish();
    if (!decoded) return fail(std::move(decoded.error()));
    if (typeError_) return fail(std::move(*typeError_));
    return std::move(apps_);
  }

 private:
  Status decodeListing() {
    return decodeObject(Slot::kListing, [this](std::string_view name) {
      return memberNameMatches(name, "apps") ? decodeApps() : reader_.skipValue();
    });
  }

  Status decodeApps() {
    return decodeObject(Slot::kApps, [this](std::string_view name) {
      return memberNameMatches(name, "app") ? decodeAppList() : reader_.skipValue();
    });
  }

  Status decodeAppList() {
    auto type = reader_.peek();
    if (!type) return fail(std::move(type.error()));
    if (*type == JsonType::kNull) {
      apps_.clear();
      return reader_.skipValue();
    }
    if (*type != JsonType::kArray) return mismatch(*type, Slot::kApp);
    if (auto entered = reader_.enterArray(); !entered) return entered;
    // Elements decode into the records already at their positions; the list ends where the
    // array does.
    std::size_t index = 0;
    for (;;) {
      auto more = reader_.nextElement();
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      if (index == apps_.size()) apps_.pushEmpty();
      if (auto decoded = decodeApplication(index++); !decoded) return decoded;
    }
    apps_.truncate(index);
    return {};
  }

  Status decodeApplication(std::size_t index) {
    return decodeObject(Slot::kApplication, [this, index](std::string_view name) {
      return memberNameMatches(name, "id") ? decodeId(index) : reader_.skipValue();
    });
  }

  Status decodeId(std::size_t index) {
    auto type = reader_.peek();
    if (!type) return fail(std::move(type.error()));
    if (*type == JsonType::kNull) return reader_.skipValue();
    if (*type != JsonType::kString) return mismatch(*type, Slot::kId);
    const std::uint64_t at = reader_.offset();
    apps_.beginId(index);
    IdSink sink(apps_);
    if (auto read = reader_.readString(sink); !read) return read;
    if (!apps_.endId()) {
      return fail("json: the application ids take more than 4 GiB in all (offset " +
                  std::to_string(at) + ")");
    }
    return {};
  }

  // An object whose members `decodeMember` takes by name, or null, which leaves it as it is.
  template <class F>
  Status decodeObject(Slot slot, F decodeMember) {
    auto type = reader_.peek();
    if (!type) return fail(std::move(type.error()));
    if (*type == JsonType::kNull) return reader_.skipValue();
    if (*type != JsonType::kObject) return mismatch(*type, slot);
    if (auto entered = reader_.enterObject(); !entered) return entered;
    for (;;) {
      auto more = reader_.nextMember(name_, kNameKeep);
      if (!more) return fail(std::move(more.error()));
      if (!*more) return {};
      if (auto decoded = decodeMember(name_); !decoded) return decoded;
    }
  }

  // A wrong type is remembered and the value skipped, so that a syntax error later in the body
  // still wins: the body must be one well-formed value before its types are judged.
  Status mismatch(JsonType type, Slot slot) {
    if (!typeError_) {
      const char* article = type == JsonType::kArray || type == JsonType::kObject ? "an " : "a ";
      typeError_ =
          Error(std::string("json: cannot decode ") + article + jsonTypeName(type) + " into " +
                describe(slot) + " (offset " + std::to_string(reader_.offset()) + ")");
    }
    return reader_.skipValue();
  }

  JsonReader reader_;
  Applications apps_;
  std::optional<Error> typeError_;
  // The start of the name of the member being decoded, shared by all levels: a name is matched
  // before its value is entered, and not looked at again.
  std::string name_;
};

}  // namespace

bool memberNameMatches(std::string_view name, std::string_view field) {
  // Simple case folding maps only two non-ASCII code points onto ASCII letters: U+017F LATIN
  // SMALL LETTER LONG S onto s and U+212A KELVIN SIGN onto k. Everything else non-ASCII can
  // never equal an ASCII field name.
  std::size_t i = 0;
  for (char want : field) {
    if (i >= name.size()) return false;
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c != static_cast<unsigned char>(want)) return false;
      ++i;
    } else if (want == 's' && name.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == name.size();
}

Result<Applications> decodeApplications(ChunkSource& body) { return ListingDecoder(body).decode(); }

Result<Applications> decodeApplications(std::string_view body) {
  BufferSource source(body);
  return decodeApplications(source);
}
