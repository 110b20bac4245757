#include "models1/history_jsonl.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

namespace models {

size_t FirstNonUtf8(std::string_view s) {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* p = begin;
  const auto* end = p + s.size();
  const size_t bad = std::string_view::npos;
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;                               // continuation bytes
    unsigned char lo = 0x80, hi = 0xbf;  // range of the first continuation byte
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      if (c == 0xe0) lo = 0xa0;  // overlong below
      if (c == 0xed) hi = 0x9f;  // surrogates above
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      if (c == 0xf0) lo = 0x90;  // overlong below
      if (c == 0xf4) hi = 0x8f;  // beyond U+10FFFF above
    } else {
      return p - begin;
    }
    if (end - p <= n || p[1] < lo || p[1] > hi) return p - begin;
    for (int i = 2; i <= n; ++i) {
      if (p[i] < 0x80 || p[i] > 0xbf) return p - begin;
    }
    p += n + 1;
  }
  return bad;
}

namespace {

namespace json = boost::json;

// ---- Byte strings in JSON

// True when s is well-formed UTF-8: exactly what the JSON reader accepts inside a string.
bool IsUtf8(std::string_view s) { return FirstNonUtf8(s) == std::string_view::npos; }

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t j = 0; j < 3; ++j) {
      group = group << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    for (size_t j = 0; j < 4; ++j) {
      out += j <= n ? kBase64Alphabet[group >> (18 - 6 * j) & 0x3f] : '=';
    }
  }
  return out;
}

// Decodes padded standard base64, refusing any text that EncodeBase64 would not produce
// (missing padding, characters outside the alphabet, stray bits in the last character).
bool DecodeBase64(std::string_view text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  out->clear();
  out->reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    size_t pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      uint32_t sextet = 0;
      if (j < 4 - pad) {
        const char* at = std::strchr(kBase64Alphabet, text[i + j]);
        if (text[i + j] == '\0' || at == nullptr) return false;
        sextet = static_cast<uint32_t>(at - kBase64Alphabet);
      }
      group = group << 6 | sextet;
    }
    if (pad > 0 && (group & ((1u << (8 * pad)) - 1)) != 0) return false;
    for (size_t j = 0; j < 3 - pad; ++j) *out += static_cast<char>(group >> (16 - 8 * j) & 0xff);
  }
  return true;
}

json::value BytesToJson(const std::string& bytes) {
  if (IsUtf8(bytes)) return json::string(bytes);
  return json::object{{"base64", EncodeBase64(bytes)}};
}

// ---- Parsing one line

// Builds a JSON value like the library's own parser, and also refuses an object that names
// a member twice (which the library would resolve silently, keeping one of them). Reused from
// line to line, so that its buffers are allocated once.
class StrictHandler {
 public:
  static constexpr size_t max_object_size = json::object::max_size();
  static constexpr size_t max_array_size = json::array::max_size();
  static constexpr size_t max_key_size = json::string::max_size();
  static constexpr size_t max_string_size = json::string::max_size();

  // Starts a new document whose value will live in storage, refusing any string or member
  // name longer than max_string bytes.
  void Reset(json::storage_ptr storage, size_t max_string) {
    st_.reset(std::move(storage));
    objects_.clear();
    key_count_ = 0;
    key_.clear();
    duplicate_.clear();
    too_long_.clear();
    max_string_ = max_string;
  }
  json::value Release() { return st_.release(); }
  // The duplicated member's path ("input.Key"), or empty.
  const std::string& duplicate() const { return duplicate_; }
  // The path of the member whose string was too long, or empty.
  const std::string& too_long() const { return too_long_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    objects_.push_back(Object{key_count_, objects_.empty() ? kNone : key_count_ - 1});
    return true;
  }
  bool on_object_end(size_t n, json::error_code&) {
    key_count_ = objects_.back().first_key;
    objects_.pop_back();
    st_.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(size_t n, json::error_code&) {
    st_.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, size_t n, json::error_code& ec) {
    if (n > max_string_) return TooLong(ec, "a member name");
    key_.append(s.data(), s.size());
    st_.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, size_t n, json::error_code& ec) {
    if (n > max_string_) return TooLong(ec, "a member name");
    std::string_view key(s.data(), s.size());
    if (!key_.empty()) key = key_.append(key);  // the last part of a key read in parts
    for (size_t i = objects_.back().first_key; i < key_count_; ++i) {
      if (keys_[i] == key) {
        duplicate_ = PathOfOpenObject() + std::string(key);
        ec = json::error::syntax;
        return false;
      }
    }
    if (key_count_ == keys_.size()) keys_.emplace_back();
    keys_[key_count_++].assign(key);
    key_.clear();
    st_.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, size_t n, json::error_code& ec) {
    if (n > max_string_) return TooLong(ec, MemberOfString());
    st_.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, size_t n, json::error_code& ec) {
    if (n > max_string_) return TooLong(ec, MemberOfString());
    st_.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t i, json::string_view, json::error_code&) {
    st_.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, json::string_view, json::error_code&) {
    st_.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view, json::error_code&) {
    st_.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st_.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st_.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  static constexpr size_t kNone = ~size_t{0};

  struct Object {
    size_t first_key;   // its members are keys_[first_key, key_count_)
    size_t parent_key;  // the member of the enclosing object it is the value of, or kNone
  };

  bool TooLong(json::error_code& ec, std::string what) {
    too_long_ = std::move(what);
    ec = json::error::syntax;
    return false;
  }

  // The member whose value the string being read is, as a path: "\"input.Value\"" (the
  // member that holds {"base64": ...} for the text of that form).
  std::string MemberOfString() const {
    if (objects_.empty() || key_count_ == 0) return "a string";
    std::string path = PathOfOpenObject();
    const std::string& key = keys_[key_count_ - 1];
    if (key == "base64" && !path.empty()) {
      path.pop_back();  // the '.'
    } else {
      path += key;
    }
    return "\"" + path + "\"";
  }

  // "input." inside "input", "" at the top.
  std::string PathOfOpenObject() const {
    std::string path;
    for (const Object& o : objects_) {
      if (o.parent_key != kNone) path += keys_[o.parent_key] + ".";
    }
    return path;
  }

  json::value_stack st_;
  std::vector<Object> objects_;    // the objects open at this point, outermost first
  std::vector<std::string> keys_;  // members of the open objects; entries are reused
  size_t key_count_ = 0;           // keys_ in use
  std::string key_;                // the key being read, when it comes in parts
  std::string duplicate_;
  std::string too_long_;
  size_t max_string_ = json::string::max_size();
};

// Parses lines as JSON documents with no member named twice in any object. One object reads
// the lines of one file in turn.
class StrictParser {
 public:
  explicit StrictParser(const ReadLimits& limits)
      : parser_(json::parse_options{}),
        max_value_(limits.max_value_bytes),
        max_string_(std::max<size_t>(1, (limits.max_value_bytes + 2) / 3) * 4) {}

  // Parses line into *v, which stays valid until the next call. Returns false with *error.
  bool Parse(std::string_view line, json::value* v, std::string* error) {
    *v = json::value();
    storage_.emplace(buffer_, sizeof buffer_);
    parser_.reset();
    // A value's text may take the room of its base64 form; its bytes are checked once read.
    parser_.handler().Reset(&*storage_, max_string_);
    json::error_code ec;
    size_t n = parser_.write_some(false, line.data(), line.size(), ec);
    if (!ec && n < line.size()) ec = json::error::extra_data;
    if (ec) {
      const std::string& duplicate = parser_.handler().duplicate();
      const std::string& too_long = parser_.handler().too_long();
      size_t not_utf8 = FirstNonUtf8(line);
      if (!duplicate.empty()) {
        *error = fmt::format("duplicate member \"{}\"", duplicate);
      } else if (!too_long.empty()) {
        *error = fmt::format("{} is longer than {} bytes (the most a value may take)", too_long, max_value_);
      } else if (not_utf8 <= n) {
        *error = fmt::format(
            "invalid UTF-8 at column {} (bytes that are not UTF-8 text go in {{\"base64\": ...}})",
            not_utf8 + 1);
      } else {
        *error = fmt::format("not valid JSON at column {}: {}", n + 1, ec.message());
      }
      return false;
    }
    *v = parser_.handler().Release();
    return true;
  }

 private:
  // Holds the value of the current line; a record of a few short strings fits the buffer.
  unsigned char buffer_[4096];
  std::optional<json::monotonic_resource> storage_;
  json::basic_parser<StrictHandler> parser_;
  const size_t max_value_;
  const size_t max_string_;
};

// ---- Decoding the members of a record

// Reads an integer member into *out, checking that it is an integer within T's range.
template <class T>
bool ReadInt(const json::value& v, const char* name, T* out, std::string* error) {
  if (v.is_int64()) {
    int64_t x = v.get_int64();
    if (std::is_signed_v<T> ? x >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                                  x <= static_cast<int64_t>(std::numeric_limits<T>::max())
                            : x >= 0 && static_cast<uint64_t>(x) <= std::numeric_limits<T>::max()) {
      *out = static_cast<T>(x);
      return true;
    }
  } else if (v.is_uint64()) {
    uint64_t x = v.get_uint64();
    if (x <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      *out = static_cast<T>(x);
      return true;
    }
  } else {
    *error = fmt::format("\"{}\" must be an integer", name);
    return false;
  }
  *error = fmt::format("\"{}\" is out of range", name);
  return false;
}

// Reads a byte string member: a JSON string, or {"base64": "..."}.
bool ReadBytes(const json::value& v, const char* name, std::string* out, std::string* error) {
  if (v.is_string()) {
    *out = std::string(v.get_string());
    return true;
  }
  const json::object* o = v.if_object();
  const json::value* text = o != nullptr && o->size() == 1 ? o->if_contains("base64") : nullptr;
  if (text == nullptr || !text->is_string()) {
    *error = fmt::format("\"{}\" must be a string or {{\"base64\": \"...\"}}", name);
    return false;
  }
  if (!DecodeBase64(text->get_string(), out)) {
    *error = fmt::format("\"{}\" is not canonical padded base64", name);
    return false;
  }
  return true;
}

// Reads the kind of an operation: the model knows gets and puts only.
bool ReadOp(const json::value& v, uint8_t* op, std::string* error) {
  if (!ReadInt(v, "Op", op, error)) return false;
  if (*op != kOpGet && *op != kOpPut) {
    *error = "\"Op\" must be 0 (get) or 1 (put)";
    return false;
  }
  return true;
}

// One member a record may have, and how to read it into a T.
template <class T>
struct Member {
  std::string_view name;
  bool (*read)(const json::value& v, T* out, std::string* error);
};

// Reads the members of object o into *out, each through the entry of members with its name.
// Messages name a member inside the object `within` ("input") as "input.Key". seen[i] is set
// when members[i] was present.
template <class T, size_t N>
bool ReadMembers(const json::object& o, std::string_view within, const Member<T> (&members)[N], T* out,
                 bool (*seen)[N], std::string* error) {
  for (const auto& m : o) {
    size_t i = 0;
    while (i < N && m.key() != members[i].name) ++i;
    if (i == N) {
      *error = fmt::format("unknown member \"{}{}{}\"", within, within.empty() ? "" : ".",
                           std::string_view(m.key()));
      return false;
    }
    if (!members[i].read(m.value(), out, error)) return false;
    if (seen != nullptr) (*seen)[i] = true;
  }
  return true;
}

template <class T, size_t N>
bool ReadObject(const json::value& v, const char* name, const Member<T> (&members)[N], T* out,
                std::string* error) {
  if (!v.is_object()) {
    *error = fmt::format("\"{}\" must be an object", name);
    return false;
  }
  return ReadMembers(v.get_object(), name, members, out, static_cast<bool(*)[N]>(nullptr), error);
}

constexpr Member<KvInput> kInputMembers[] = {
    {"Op", [](const json::value& v, KvInput* in, std::string* e) { return ReadOp(v, &in->Op, e); }},
    {"Key",
     [](const json::value& v, KvInput* in, std::string* e) { return ReadBytes(v, "Key", &in->Key, e); }},
    {"Value",
     [](const json::value& v, KvInput* in, std::string* e) { return ReadBytes(v, "Value", &in->Value, e); }},
    {"Version", [](const json::value& v, KvInput* in,
                   std::string* e) { return ReadInt(v, "Version", &in->Version, e); }},
};

constexpr Member<KvOutput> kOutputMembers[] = {
    {"Value", [](const json::value& v, KvOutput* out,
                 std::string* e) { return ReadBytes(v, "Value", &out->Value, e); }},
    {"Version", [](const json::value& v, KvOutput* out,
                   std::string* e) { return ReadInt(v, "Version", &out->Version, e); }},
    {"Err",
     [](const json::value& v, KvOutput* out, std::string* e) { return ReadBytes(v, "Err", &out->Err, e); }},
};

// Every member of an operation is required.
constexpr Member<KvOperation> kOperationMembers[] = {
    {"client", [](const json::value& v, KvOperation* op,
                  std::string* e) { return ReadInt(v, "client", &op->ClientId, e); }},
    {"input", [](const json::value& v, KvOperation* op,
                 std::string* e) { return ReadObject(v, "input", kInputMembers, &op->Input, e); }},
    {"call",
     [](const json::value& v, KvOperation* op, std::string* e) { return ReadInt(v, "call", &op->Call, e); }},
    {"output", [](const json::value& v, KvOperation* op,
                  std::string* e) { return ReadObject(v, "output", kOutputMembers, &op->Output, e); }},
    {"return", [](const json::value& v, KvOperation* op,
                  std::string* e) { return ReadInt(v, "return", &op->Return, e); }},
};

bool DecodeOperation(const json::value& v, KvOperation* op, std::string* error, const ReadLimits& limits) {
  if (!v.is_object()) {
    *error = "not a JSON object";
    return false;
  }
  *op = KvOperation{};
  bool seen[std::size(kOperationMembers)] = {};
  if (!ReadMembers(v.get_object(), "", kOperationMembers, op, &seen, error)) return false;
  for (size_t i = 0; i < std::size(kOperationMembers); ++i) {
    if (!seen[i]) {
      *error = fmt::format("missing member \"{}\"", kOperationMembers[i].name);
      return false;
    }
  }
  if (op->Return < op->Call) {
    *error = "\"return\" is before \"call\"";
    return false;
  }
  const std::pair<const char*, const std::string*> strings[] = {{"input.Key", &op->Input.Key},
                                                                {"input.Value", &op->Input.Value},
                                                                {"output.Value", &op->Output.Value},
                                                                {"output.Err", &op->Output.Err}};
  for (const auto& [name, value] : strings) {
    if (value->size() > limits.max_value_bytes) {
      *error = fmt::format("\"{}\" is longer than {} bytes (the most a value may take)", name,
                           limits.max_value_bytes);
      return false;
    }
  }
  return true;
}

// ---- Lines of a file

// Takes line number `number` of a file: refuses a NUL byte, skips a blank line, appends an
// operation to *history.
bool TakeLine(size_t number, std::string_view line, StrictParser* parser, const ReadLimits& limits,
              std::vector<KvOperation>* history, std::string* error) {
  if (size_t nul = line.find('\0'); nul != std::string_view::npos) {
    *error = fmt::format("line {}: NUL byte at column {}", number, nul + 1);
    return false;
  }
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return true;
  json::value v;
  KvOperation op;
  std::string what;
  if (!parser->Parse(line, &v, &what) || !DecodeOperation(v, &op, &what, limits)) {
    *error = fmt::format("line {}: {}", number, what);
    return false;
  }
  history->push_back(std::move(op));
  return true;
}

json::object EncodeOperation(const KvOperation& op) {
  return json::object{
      {"client", op.ClientId},
      {"input", json::object{{"Op", op.Input.Op},
                             {"Key", BytesToJson(op.Input.Key)},
                             {"Value", BytesToJson(op.Input.Value)},
                             {"Version", op.Input.Version}}},
      {"call", op.Call},
      {"output", json::object{{"Value", BytesToJson(op.Output.Value)},
                              {"Version", op.Output.Version},
                              {"Err", BytesToJson(op.Output.Err)}}},
      {"return", op.Return},
  };
}

}  // namespace

bool ParseHistoryLine(std::string_view line, KvOperation* op, std::string* error) {
  const ReadLimits limits{SIZE_MAX, SIZE_MAX / 2};
  StrictParser parser(limits);
  json::value v;
  return parser.Parse(line, &v, error) && DecodeOperation(v, op, error, limits);
}

bool ReadHistoryJsonl(std::FILE* in, std::vector<KvOperation>* history, std::string* error,
                      const ReadLimits& limits) {
  history->clear();
  std::string line;  // the line being read, across reads
  size_t number = 0;
  StrictParser parser(limits);
  // A line is refused as soon as it is known to be too long, before more of it is kept.
  auto append = [&](std::string_view part) {
    if (part.size() > limits.max_line_bytes - line.size()) {
      *error = fmt::format("line {}: longer than {} bytes (the most a line may take)", number + 1,
                           limits.max_line_bytes);
      return false;
    }
    line.append(part);
    return true;
  };
  char buf[1 << 16];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n == 0) {
      if (std::ferror(in)) {
        *error = fmt::format("read error: {}", std::strerror(errno));
        return false;
      }
      break;
    }
    std::string_view rest(buf, n);
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
      if (!append(rest.substr(0, nl)) || !TakeLine(++number, line, &parser, limits, history, error))
        return false;
      line.clear();
    }
    if (!append(rest)) return false;
  }
  return line.empty() || TakeLine(++number, line, &parser, limits, history, error);
}

bool WriteHistoryJsonl(const std::vector<KvOperation>& history, std::FILE* out, std::string* error) {
  // Written in pieces of about this size, so that a long history is never held twice.
  constexpr size_t kPiece = size_t{1} << 16;
  std::string text;
  errno = 0;
  auto flush = [&] {
    bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    text.clear();
    return ok;
  };
  bool ok = true;
  for (size_t i = 0; ok && i < history.size(); ++i) {
    text += json::serialize(EncodeOperation(history[i]));
    text += '\n';
    if (text.size() >= kPiece) ok = flush();
  }
  ok = ok && flush() && std::fflush(out) == 0;
  if (!ok) *error = errno != 0 ? std::strerror(errno) : "write failed";
  return ok;
}

}  // namespace models
