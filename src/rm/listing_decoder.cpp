// The listing is decoded by a SAX handler that follows only the path apps -> app[] -> id and
// counts its way through everything else, so that neither memory nor stack grows with what is
// skipped, whatever its nesting. The JSON reader pulls the body through an input iterator, so the
// body never has to be held whole.
#include "rm/listing_decoder.h"

#include <cstddef>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace {

using Json = nlohmann::json;

// Where the next JSON value goes.
enum class Slot { kListing, kApps, kApp, kApplication, kId, kSkip };

// An open container whose members or elements fill fields.
enum class Frame { kListingObject, kAppsObject, kAppArray, kApplicationObject };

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
    case Slot::kSkip:
      break;
  }
  return "a skipped member";
}

class ListingHandler {
 public:
  bool null() {
    if (skipDepth_ > 0) return true;
    // null leaves a record or a string as it stands; only a list can be set to nothing.
    if (takeSlot() == Slot::kApp) apps_.clear();
    return true;
  }
  bool boolean(bool) { return scalar("boolean"); }
  bool number_integer(Json::number_integer_t) { return scalar("number"); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar("number"); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar("number"); }
  bool binary(Json::binary_t&) { return scalar("binary"); }

  bool string(Json::string_t& value) {
    if (skipDepth_ > 0) return true;
    Slot slot = takeSlot();
    if (slot == Slot::kId) {
      apps_[index_ - 1].AppId = std::move(value);
    } else {
      mismatch(slot, "string");
    }
    return true;
  }

  bool start_object(std::size_t) {
    if (skipDepth_ > 0) return enterSkipped();
    switch (Slot slot = takeSlot()) {
      case Slot::kListing:
        return open(Frame::kListingObject);
      case Slot::kApps:
        return open(Frame::kAppsObject);
      case Slot::kApplication:
        return open(Frame::kApplicationObject);
      default:
        mismatch(slot, "object");
        return enterSkipped();
    }
  }

  bool key(Json::string_t& name) {
    if (skipDepth_ == 0) next_ = slotForMember(frames_[depth_ - 1], name);
    return true;
  }

  bool end_object() { return close(); }

  bool start_array(std::size_t) {
    if (skipDepth_ > 0) return enterSkipped();
    Slot slot = takeSlot();
    if (slot != Slot::kApp) {
      mismatch(slot, "array");
      return enterSkipped();
    }
    index_ = 0;
    return open(Frame::kAppArray);
  }

  bool end_array() {
    if (skipDepth_ == 0) apps_.resize(index_);
    return close();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntaxError_ = e.what();
    return false;
  }

  const std::optional<std::string>& syntaxError() const { return syntaxError_; }
  const std::optional<std::string>& typeError() const { return typeError_; }
  std::vector<Application> take() { return std::move(apps_); }

 private:
  static Slot slotForMember(Frame frame, std::string_view name) {
    switch (frame) {
      case Frame::kListingObject:
        return memberNameMatches(name, "apps") ? Slot::kApps : Slot::kSkip;
      case Frame::kAppsObject:
        return memberNameMatches(name, "app") ? Slot::kApp : Slot::kSkip;
      case Frame::kApplicationObject:
        return memberNameMatches(name, "id") ? Slot::kId : Slot::kSkip;
      case Frame::kAppArray:
        break;
    }
    return Slot::kSkip;
  }

  // The slot of the value that starts now. An element of the list is decoded into the record
  // already at its position, as a repeated "app" member decodes into the list it finds.
  Slot takeSlot() {
    if (depth_ == 0) return Slot::kListing;
    if (frames_[depth_ - 1] != Frame::kAppArray) return next_;
    if (index_ == apps_.size()) apps_.emplace_back();
    ++index_;
    return Slot::kApplication;
  }

  bool scalar(const char* type) {
    if (skipDepth_ == 0) mismatch(takeSlot(), type);
    return true;
  }

  // A wrong type is remembered and decoding goes on, so that a syntax error later in the body
  // still wins: the body must be one well-formed value before its types are judged.
  void mismatch(Slot slot, const char* type) {
    if (slot == Slot::kSkip || typeError_) return;
    typeError_ = std::string("json: cannot decode a ") + type + " into " + describe(slot);
  }

  bool open(Frame frame) {
    frames_[depth_++] = frame;
    return true;
  }
  bool enterSkipped() {
    ++skipDepth_;
    return true;
  }
  bool close() {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else {
      --depth_;
    }
    return true;
  }

  std::vector<Application> apps_;
  std::size_t index_ = 0;  // elements seen in the "app" array being decoded
  Frame frames_[4] = {};   // listing, apps, app array, application: nothing deeper fills a field
  std::size_t depth_ = 0;
  std::size_t skipDepth_ = 0;
  Slot next_ = Slot::kSkip;
  std::optional<std::string> syntaxError_;
  std::optional<std::string> typeError_;
};

// Hands the JSON reader the bytes of a ChunkSource one by one, pulling the next piece when the
// current one is used up. The reader's two iterators (current and end) share this state.
class PullReader {
 public:
  explicit PullReader(ChunkSource& source) : source_(source) {}

  bool more() {
    if (pos_ != end_) return true;
    if (ended_) return false;
    auto chunk = source_.next();
    if (!chunk) {
      error_ = std::move(chunk.error());
      ended_ = true;
      return false;
    }
    if (chunk->empty()) {
      ended_ = true;
      return false;
    }
    if (!sawFirst_) {
      sawFirst_ = true;
      first_ = chunk->front();
    }
    pos_ = chunk->data();
    end_ = pos_ + chunk->size();
    // The reader takes a NUL byte for the end of the input, so "{}\0..." would pass. A NUL
    // is never valid JSON, in a string or out of one: the input ends there and fails.
    if (const void* nul = std::memchr(pos_, '\0', chunk->size())) {
      end_ = static_cast<const char*>(nul);
      sawNul_ = true;
      ended_ = true;
      return pos_ != end_;
    }
    return true;
  }

  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  std::optional<Error> error_;
  bool sawFirst_ = false;
  bool sawNul_ = false;
  char first_ = 0;

 private:
  ChunkSource& source_;
  bool ended_ = false;
};

class PullIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  explicit PullIterator(PullReader* reader) : reader_(reader) {}
  reference operator*() const { return *reader_->pos_; }
  PullIterator& operator++() {
    ++reader_->pos_;
    return *this;
  }
  // Only ever asked as `current != end`; both share the reader.
  bool operator!=(const PullIterator&) const { return reader_->more(); }
  bool operator==(const PullIterator& other) const { return !(*this != other); }

 private:
  PullReader* reader_;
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

Result<std::vector<Application>> decodeApplications(ChunkSource& body) {
  PullReader reader(body);
  ListingHandler handler;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(PullIterator(&reader), PullIterator(&reader), &handler);
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
  if (reader.error_) return fail(std::move(*reader.error_));
  if (reader.sawNul_) return fail("json: parse error: NUL byte in the body");
  if (!parsed) {
    return fail(handler.syntaxError().value_or("json: the listing could not be read"));
  }
  // The reader skips a leading byte order mark; it is not white space, so the body is refused.
  // Any other text starting with this byte has failed above.
  if (reader.sawFirst_ && reader.first_ == '\xEF') {
    return fail("json: byte order mark before the value");
  }
  if (handler.typeError()) return fail(*handler.typeError());
  return handler.take();
}

Result<std::vector<Application>> decodeApplications(std::string_view body) {
  BufferSource source(body);
  return decodeApplications(source);
}
