// Key/value histories in JSON Lines, one operation per line (docs/history-format.md): how a
// recorded history is kept for checking it again offline. Every byte string reads back exactly.
#ifndef MODELS1_HISTORY_JSONL_H_
#define MODELS1_HISTORY_JSONL_H_

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "models1/kv.h"

namespace models {

// What one line of a history file may take, so that no file makes the reader hold more than
// these bounds (times a small factor) besides the operations it has read. A line is refused
// as soon as it grows past max_line_bytes, before the rest of it is read into memory; a key,
// value or error (its bytes, decoded) past max_value_bytes.
inline constexpr size_t kDefaultMaxLineBytes = size_t{16} << 20;
inline constexpr size_t kDefaultMaxValueBytes = size_t{4} << 20;
struct ReadLimits {
  size_t max_line_bytes = kDefaultMaxLineBytes;
  size_t max_value_bytes = kDefaultMaxValueBytes;
};

// The offset of the first byte of s that is not part of well-formed UTF-8 (shortest forms
// only, no surrogates, nothing above U+10FFFF), or npos.
size_t FirstNonUtf8(std::string_view s);

// Writes history, one line per operation:
//   {"client": 3, "input": {"Op": 1, "Key": "k", "Value": "v", "Version": 2},
//    "call": 1700000000000000000, "output": {"Value": "", "Version": 0, "Err": "OK"},
//    "return": 1700000000000500000}
// "Op" is 0 for a get and 1 for a put; times are nanoseconds since the Unix epoch. A key,
// value or error that is valid UTF-8 is written as a JSON string; any other as
// {"base64": "..."}, its bytes in padded standard base64 (RFC 4648, section 4). Returns false
// and sets *error on a write error.
bool WriteHistoryJsonl(const std::vector<KvOperation>& history, std::FILE* out, std::string* error);

// Parses one line (without its newline) into *op, with no bound on its length. Members of
// "input" and "output" that are absent take their zero value; a member not named here, or named
// twice in one object, is an error. A key, value or error may take either form (only canonical
// base64 in the second). Returns false with *error describing what is wrong.
bool ParseHistoryLine(std::string_view line, KvOperation* op, std::string* error);

// Reads a whole history, every byte of it; blank lines are skipped, and a NUL byte anywhere is
// an error. On a malformed line, or one beyond the limits,
// returns false with *error of the form "line N: what is wrong" (with the column where it
// helps: a byte that is not UTF-8, a JSON syntax error); on a read error, with the system's
// message.
bool ReadHistoryJsonl(std::FILE* in, std::vector<KvOperation>* history, std::string* error,
                      const ReadLimits& limits = {});

}  // namespace models

#endif  // MODELS1_HISTORY_JSONL_H_
