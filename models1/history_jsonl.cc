#include "models1/history_jsonl.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <limits>

namespace models {
namespace {

// Reads an integer member into *out, checking that it is an integer within T's range.
template <class T>
bool ReadInt(const boost::json::value& v, const char* name, T* out, std::string* error) {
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

bool ReadString(const boost::json::value& v, const char* name, std::string* out,
                std::string* error) {
  if (!v.is_string()) {
    *error = fmt::format("\"{}\" must be a string", name);
    return false;
  }
  *out = std::string(v.get_string());
  return true;
}

bool ParseInput(const boost::json::value& v, KvInput* in, std::string* error) {
  if (!v.is_object()) {
    *error = "\"input\" must be an object";
    return false;
  }
  for (const auto& m : v.get_object()) {
    std::string_view k = m.key();
    bool ok = k == "Op"        ? ReadInt(m.value(), "Op", &in->Op, error)
              : k == "Key"     ? ReadString(m.value(), "Key", &in->Key, error)
              : k == "Value"   ? ReadString(m.value(), "Value", &in->Value, error)
              : k == "Version" ? ReadInt(m.value(), "Version", &in->Version, error)
                               : (*error = fmt::format("unknown member \"input.{}\"", k), false);
    if (!ok) return false;
  }
  return true;
}

bool ParseOutput(const boost::json::value& v, KvOutput* out, std::string* error) {
  if (!v.is_object()) {
    *error = "\"output\" must be an object";
    return false;
  }
  for (const auto& m : v.get_object()) {
    std::string_view k = m.key();
    bool ok = k == "Value"     ? ReadString(m.value(), "Value", &out->Value, error)
              : k == "Version" ? ReadInt(m.value(), "Version", &out->Version, error)
              : k == "Err"     ? ReadString(m.value(), "Err", &out->Err, error)
                               : (*error = fmt::format("unknown member \"output.{}\"", k), false);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool ParseHistoryLine(std::string_view line, KvOperation* op, std::string* error) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  if (ec) {
    *error = "not valid JSON: " + ec.message();
    return false;
  }
  if (!v.is_object()) {
    *error = "not a JSON object";
    return false;
  }
  *op = KvOperation{};
  bool seen[5] = {};
  static const char* const kMembers[5] = {"client", "input", "call", "output", "return"};
  for (const auto& m : v.get_object()) {
    std::string_view k = m.key();
    int which = -1;
    for (int i = 0; i < 5; ++i) {
      if (k == kMembers[i]) which = i;
    }
    bool ok = true;
    switch (which) {
      case 0:
        ok = ReadInt(m.value(), "client", &op->ClientId, error);
        break;
      case 1:
        ok = ParseInput(m.value(), &op->Input, error);
        break;
      case 2:
        ok = ReadInt(m.value(), "call", &op->Call, error);
        break;
      case 3:
        ok = ParseOutput(m.value(), &op->Output, error);
        break;
      case 4:
        ok = ReadInt(m.value(), "return", &op->Return, error);
        break;
      default:
        *error = fmt::format("unknown member \"{}\"", k);
        return false;
    }
    if (!ok) return false;
    seen[which] = true;
  }
  for (int i = 0; i < 5; ++i) {
    if (!seen[i]) {
      *error = fmt::format("missing member \"{}\"", kMembers[i]);
      return false;
    }
  }
  if (op->Return < op->Call) {
    *error = "\"return\" is before \"call\"";
    return false;
  }
  return true;
}

bool ReadHistoryJsonl(std::FILE* in, std::vector<KvOperation>* history, std::string* error) {
  history->clear();
  std::string line;
  size_t number = 0;
  char buf[1 << 16];
  bool eof = false;
  while (!eof) {
    line.clear();
    // One line, however long.
    for (;;) {
      if (std::fgets(buf, sizeof buf, in) == nullptr) {
        if (std::ferror(in)) {
          *error = fmt::format("read error: {}", std::strerror(errno));
          return false;
        }
        eof = true;
        break;
      }
      size_t n = std::strlen(buf);
      line.append(buf, n);
      if (n > 0 && buf[n - 1] == '\n') break;
    }
    if (eof && line.empty()) break;
    ++number;
    if (line.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    KvOperation op;
    std::string what;
    if (!ParseHistoryLine(line, &op, &what)) {
      *error = fmt::format("line {}: {}", number, what);
      return false;
    }
    history->push_back(std::move(op));
  }
  return true;
}

bool WriteHistoryJsonl(const std::vector<KvOperation>& history, std::FILE* out, std::string* error) {
  std::string text;
  for (const KvOperation& op : history) {
    boost::json::object o;
    o["client"] = op.ClientId;
    boost::json::object in;
    in["Op"] = op.Input.Op;
    in["Key"] = op.Input.Key;
    in["Value"] = op.Input.Value;
    in["Version"] = op.Input.Version;
    o["input"] = std::move(in);
    o["call"] = op.Call;
    boost::json::object result;
    result["Value"] = op.Output.Value;
    result["Version"] = op.Output.Version;
    result["Err"] = op.Output.Err;
    o["output"] = std::move(result);
    o["return"] = op.Return;
    text += boost::json::serialize(o);
    text += '\n';
  }
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    *error = errno != 0 ? std::strerror(errno) : "write failed";
    return false;
  }
  return true;
}

}  // namespace models
