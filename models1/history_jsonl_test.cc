#include "models1/history_jsonl.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "models1/kv_testing.h"
#include "models1/scratch_dir.h"
#include "util/sanitizers.h"

namespace models {
namespace {

std::string ReadFile(const std::string& path) { return ReadWholeFile(path); }

// Writes history and reads it back, expecting every field to survive.
void ExpectRoundTrip(const std::vector<KvOperation>& history) {
  std::FILE* f = std::tmpfile();
  std::string error;
  ASSERT_TRUE(WriteHistoryJsonl(history, f, &error)) << error;
  std::rewind(f);
  std::vector<KvOperation> back;
  ASSERT_TRUE(ReadHistoryJsonl(f, &back, &error)) << error;
  std::fclose(f);
  ASSERT_EQ(back.size(), history.size());
  for (size_t i = 0; i < history.size(); ++i) {
    EXPECT_TRUE(util::DeepEqual(back[i].Input, history[i].Input)) << i;
    EXPECT_TRUE(util::DeepEqual(back[i].Output, history[i].Output)) << i;
    EXPECT_EQ(back[i].ClientId, history[i].ClientId) << i;
    EXPECT_EQ(back[i].Call, history[i].Call) << i;
    EXPECT_EQ(back[i].Return, history[i].Return) << i;
  }
}

TEST(HistoryJsonlTest, RoundTrip) {
  HistoryOptions o;
  o.ops = 200;
  o.keys = 3;
  o.maybe_fraction = 0.1;
  auto history = MakeKvHistory(o);
  history[0].Input.Value = "quote \" backslash \\ newline \n tab \t {\"json\": [1]}";
  history[1].ClientId = -7;
  history[1].Call = std::numeric_limits<int64_t>::min();
  history[1].Return = std::numeric_limits<int64_t>::max();
  history[1].Input.Version = std::numeric_limits<uint64_t>::max();
  ExpectRoundTrip(history);
}

TEST(HistoryJsonlTest, Lines) {
  const std::string good =
      R"({"client": 3, "input": {"Op": 1, "Key": "k", "Value": "v", "Version": 2}, "call": 10, )"
      R"("output": {"Value": "", "Version": 0, "Err": "OK"}, "return": 20})";
  KvOperation op;
  std::string error;
  ASSERT_TRUE(ParseHistoryLine(good, &op, &error)) << error;
  EXPECT_EQ(op.ClientId, 3);
  EXPECT_EQ(op.Input.Op, kOpPut);
  EXPECT_EQ(op.Input.Version, 2u);
  EXPECT_EQ(op.Output.Err, "OK");
  EXPECT_EQ(op.Return, 20);
  ASSERT_TRUE(ParseHistoryLine(
      R"({"client": 0, "input": {"Key": "k"}, "call": 1, "output": {}, "return": 1})", &op, &error))
      << error;
  EXPECT_EQ(op.Input.Op, kOpGet);
  EXPECT_EQ(op.Output.Err, "");

  const struct {
    const char* line;
    const char* error_has;
  } bad[] = {
      {"{", "not valid JSON"},
      {"[1, 2]", "not a JSON object"},
      {R"({"client": 0, "input": {}, "call": 1, "output": {}})", "missing member \"return\""},
      {R"({"client": 0, "input": {}, "call": 1, "output": {}, "return": 2, "x": 1})", "unknown member \"x\""},
      {R"({"client": 0, "input": {"Op": 1, "Extra": 2}, "call": 1, "output": {}, "return": 2})",
       "input.Extra"},
      {R"({"client": 0, "input": {}, "call": 1, "output": {"Err": 5}, "return": 2})",
       "\"Err\" must be a string"},
      {R"({"client": 0, "input": {"Op": 256}, "call": 1, "output": {}, "return": 2})",
       "\"Op\" is out of range"},
      // The model knows only gets and puts; any other kind would be judged, not refused.
      {R"({"client": 0, "input": {"Op": 2}, "call": 1, "output": {}, "return": 2})",
       "\"Op\" must be 0 (get) or 1 (put)"},
      {R"({"client": 0, "input": {"Version": -1}, "call": 1, "output": {}, "return": 2})",
       "\"Version\" is out of range"},
      {R"({"client": 1.5, "input": {}, "call": 1, "output": {}, "return": 2})",
       "\"client\" must be an integer"},
      {R"({"client": 0, "input": [], "call": 1, "output": {}, "return": 2})", "\"input\" must be an object"},
      {R"({"client": 0, "input": {}, "call": 5, "output": {}, "return": 2})", "before"},
      // A repeated member would otherwise let the last copy silently win.
      {R"({"client": 0, "client": 1, "input": {}, "call": 1, "output": {}, "return": 2})",
       "duplicate member \"client\""},
      {R"({"client": 0, "input": {"Key": "a", "Key": "b"}, "call": 1, "output": {}, "return": 2})",
       "duplicate member \"input.Key\""},
      {R"({"client": 0, "input": {}, "call": 1, "output": {"Err": "OK", "Err": "ErrMaybe"}, "return": 2})",
       "duplicate member \"output.Err\""},
      // The same name spelled with an escape.
      {R"({"client": 0, "cli\u0065nt": 1, "input": {}, "call": 1, "output": {}, "return": 2})",
       "duplicate member \"client\""},
      // Byte strings that are not UTF-8 text travel as {"base64": ...}, and only in that form.
      {R"({"client": 0, "input": {"Key": {"base64": "a"}}, "call": 1, "output": {}, "return": 2})", "base64"},
      {R"({"client": 0, "input": {"Key": {"base64": "YQ="}}, "call": 1, "output": {}, "return": 2})",
       "base64"},
      {R"({"client": 0, "input": {"Key": {"base64": "YR=="}}, "call": 1, "output": {}, "return": 2})",
       "base64"},
      {R"({"client": 0, "input": {"Key": {"base64": "Y!=="}}, "call": 1, "output": {}, "return": 2})",
       "base64"},
      {R"({"client": 0, "input": {"Key": {"base64": "YQ==", "x": 1}}, "call": 1, "output": {}, "return": 2})",
       "\"Key\" must be a string"},
      {R"({"client": 0, "input": {"Key": {"hex": "61"}}, "call": 1, "output": {}, "return": 2})",
       "\"Key\" must be a string"},
      {R"({"client": 0, "input": {"Key": {"base64": 5}}, "call": 1, "output": {}, "return": 2})",
       "\"Key\" must be a string"},
  };
  for (const auto& c : bad) {
    error.clear();
    EXPECT_FALSE(ParseHistoryLine(c.line, &op, &error)) << c.line;
    EXPECT_NE(error.find(c.error_has), std::string::npos) << c.line << " gave: " << error;
  }
}

// The lines WriteHistoryJsonl writes for history.
std::string Jsonl(const std::vector<KvOperation>& history) {
  std::FILE* f = std::tmpfile();
  std::string error;
  EXPECT_TRUE(WriteHistoryJsonl(history, f, &error)) << error;
  std::string s;
  std::rewind(f);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

TEST(HistoryJsonlTest, RoundTripOfArbitraryBytes) {
  // The edges of UTF-8: what the reader accepts as text is written as text, everything else
  // as base64, and all of it comes back byte for byte.
  const struct {
    std::string bytes;
    bool text;
  } edges[] = {
      {std::string("\0", 1), true},
      {std::string("a\0b\0", 4), true},
      {"\x7f", true},
      {"\xc2\x80", true},       // smallest two-byte sequence
      {"\xc1\xbf", false},      // overlong
      {"\xc0\x80", false},      // overlong NUL
      {"\xe0\x9f\xbf", false},  // overlong three-byte
      {"\xe0\xa0\x80", true},
      {"\xed\x9f\xbf", true},   // last before the surrogates
      {"\xed\xa0\x80", false},  // a surrogate
      {"\xee\x80\x80", true},
      {"\xef\xbf\xbf", true},
      {"\xf0\x8f\xbf\xbf", false},  // overlong four-byte
      {"\xf0\x9f\x98\x80", true},   // an emoji
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\x80", false},
      {"h\xc3\xa9llo \xe2\x82", false},  // cut short
      {"\xe2\x82\xac", true},            // the euro sign
      {"\"\\/\b\f\n\r\t\x01\x1f", true},
  };
  std::vector<KvOperation> history;
  for (const auto& e : edges) {
    KvOperation op;
    op.Input = KvInput{kOpPut, e.bytes, e.bytes + e.bytes, 1};
    op.Output = KvOutput{e.bytes, 2, e.bytes};
    history.push_back(op);
    std::string line = Jsonl({op});
    EXPECT_EQ(line.find("base64") == std::string::npos, e.text) << line;
  }
  // Random byte strings of every length up to 40, half of them from UTF-8 fragments so that
  // long valid and nearly valid sequences appear too.
  std::mt19937_64 rng(7);
  const std::string fragments[] = {"a",        "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                   "\xed\xa0", "\x80",     "\xf4\x90",     std::string("\0", 1),
                                   "\"",       "\\"};
  auto random_bytes = [&](size_t n, bool from_fragments) {
    std::string s;
    while (s.size() < n) {
      if (from_fragments) {
        s += fragments[rng() % std::size(fragments)];
      } else {
        s += static_cast<char>(rng() & 0xff);
      }
    }
    return s;
  };
  for (int i = 0; i < 2000; ++i) {
    KvOperation op;
    bool frag = i % 2 == 1;
    op.Input = KvInput{kOpGet, random_bytes(i % 41, frag), random_bytes(i % 7, frag), 0};
    op.Output = KvOutput{random_bytes(i % 13, frag), 3, random_bytes(i % 3, frag)};
    history.push_back(op);
  }
  ExpectRoundTrip(history);
}

TEST(HistoryJsonlTest, TextStaysReadable) {
  KvOperation op;
  op.Input = KvInput{kOpPut, "h\xc3\xa9llo", "\xff\xfe", 0};
  op.Output = KvOutput{"", 0, "OK"};
  std::string line = Jsonl({op});
  EXPECT_NE(line.find("\"Key\":\"h\xc3\xa9llo\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"Value\":{\"base64\":\"//4=\"}"), std::string::npos) << line;
}

// Reads text as a whole history file.
bool ReadText(const std::string& text, std::vector<KvOperation>* history, std::string* error) {
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  bool ok = ReadHistoryJsonl(f, history, error);
  std::fclose(f);
  return ok;
}

TEST(HistoryJsonlTest, EveryByteIsRead) {
  const std::string line = R"({"client": 0, "input": {"Key": "k"}, "call": 1, "output": {}, "return": 2})";
  const std::string nul(1, '\0');
  const struct {
    std::string text;
    const char* error_has;  // nullptr: reads, giving ops operations
    size_t ops;
  } cases[] = {
      {line + "\n" + line + "\n", nullptr, 2},
      {line + "\n\n  \t\r\n" + line, nullptr, 2},  // blank lines; no final newline
      {"", nullptr, 0},
      {nul + line + "\n" + line + "\n", "line 1: NUL byte at column 1", 0},
      {line + "\n" + nul + line + "\n", "line 2: NUL byte at column 1", 0},
      {line + "\n" + line.substr(0, 10) + nul + line.substr(10) + "\n" + line + "\n",
       "line 2: NUL byte at column 11", 0},
      {line + "\n" + line + nul, "line 2: NUL byte", 0},
      {line + "\n\n" + nul + "\n", "line 3: NUL byte", 0},
      {line + "\n" + line + "\n" + line.substr(0, 5) + "\n", "line 3: not valid JSON", 0},
  };
  for (const auto& c : cases) {
    std::vector<KvOperation> history;
    std::string error;
    bool ok = ReadText(c.text, &history, &error);
    if (c.error_has == nullptr) {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(history.size(), c.ops);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.error_has), std::string::npos) << "gave: " << error;
    }
  }
  // Lines longer than any read buffer.
  KvOperation big;
  big.Input = KvInput{kOpPut, "k", std::string(300000, 'x'), 0};
  big.Output = KvOutput{"", 0, "OK"};
  ExpectRoundTrip({big, big});
}

// What a line may take: a line past its bound is refused at once (with its number), and so is
// a key, value or error past its own, counted in bytes as read (base64 decoded).
TEST(HistoryJsonlTest, LimitsOfALine) {
  const ReadLimits limits{200, 20};
  auto line = [](const std::string& key, const std::string& value) {
    return R"({"client": 0, "input": {"Op": 1, "Key": )" + key + R"(, "Value": )" + value +
           R"(}, "call": 1, "output": {"Err": "OK"}, "return": 2})";
  };
  const std::string ok = line("\"k\"", "\"" + std::string(20, 'v') + "\"");
  const struct {
    std::string text;
    const char* error_has;  // nullptr: reads
  } cases[] = {
      {ok + "\n" + ok + "\n", nullptr},
      {ok + "\n" + std::string(201, ' ') + "\n", "line 2: longer than 200 bytes"},
      {ok + "\n" + ok + std::string(1 << 20, 'x'), "line 2: longer than 200 bytes"},  // no newline
      {line("\"k\"", "\"" + std::string(21, 'v') + "\""), "line 1: \"input.Value\" is longer than 20 bytes"},
      {line("\"" + std::string(21, 'k') + "\"", "\"v\""), "line 1: \"input.Key\" is longer than 20 bytes"},
      // 21 bytes as base64.
      {line("\"k\"", R"({"base64": "dnZ2dnZ2dnZ2dnZ2dnZ2dnZ2dnZ2"})"),
       "line 1: \"input.Value\" is longer than 20 bytes"},
      {line("\"k\"", R"({"base64": "dnZ2dnZ2dnZ2dnZ2dnZ2dnZ2"})"), nullptr},  // 18 bytes
  };
  for (const auto& c : cases) {
    std::FILE* f = std::tmpfile();
    std::fwrite(c.text.data(), 1, c.text.size(), f);
    std::rewind(f);
    std::vector<KvOperation> history;
    std::string error;
    bool read = ReadHistoryJsonl(f, &history, &error, limits);
    std::fclose(f);
    if (c.error_has == nullptr) {
      EXPECT_TRUE(read) << error;
    } else {
      EXPECT_FALSE(read) << c.error_has;
      EXPECT_NE(error.find(c.error_has), std::string::npos) << "gave: " << error;
    }
  }
}

// A line that is not JSON says where: the column of the first byte that is not UTF-8, or of
// the syntax error.
TEST(HistoryJsonlTest, ErrorsNameTheirColumn) {
  const struct {
    std::string line;
    const char* error_has;
  } cases[] = {
      {"{\"client\": \"\xff\"}", "invalid UTF-8 at column 13"},
      {"{\"client\": 0, \"input\": {\"Key\": \"h\xc3\xa9\xe2\x82\"}}", "invalid UTF-8 at column 36"},
      {"{\"client\": 0,, }", "not valid JSON at column 14"},
      // A syntax error before the byte that is not UTF-8 is the one named.
      {"{\"client\" 0, \"\xff\"}", "not valid JSON at column 11"},
  };
  for (const auto& c : cases) {
    KvOperation op;
    std::string error;
    EXPECT_FALSE(ParseHistoryLine(c.line, &op, &error));
    EXPECT_NE(error.find(c.error_has), std::string::npos) << c.error_has << " gave: " << error;
  }
}

struct ProgramRun {
  int status;
  std::string out, err;
};

// Runs kv-check with args, after the shell commands in before (which end in "&& ").
ProgramRun KvCheck(const ScratchDir& dir, const std::string& args, const std::string& before = "") {
  std::string out = dir.path() + "/stdout", err = dir.path() + "/stderr";
  int rc = std::system((before + KV_CHECK_PATH + " " + args + " >" + out + " 2>" + err).c_str());
  return ProgramRun{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadFile(out), ReadFile(err)};
}

KvOperation Op(int client, uint8_t kind, std::string value, uint64_t version, std::string err, int64_t call,
               int64_t ret) {
  KvOperation op;
  op.ClientId = client;
  op.Input = KvInput{kind, "k", kind == kOpPut ? value : "", kind == kOpPut ? version : 0};
  op.Output = kind == kOpPut ? KvOutput{"", 0, err} : KvOutput{value, version, err};
  op.Call = call;
  op.Return = ret;
  return op;
}

TEST(KvCheckProgramTest, VerdictsAndExitStatus) {
  ScratchDir dir;
  HistoryOptions o;
  o.ops = 2000;
  o.keys = 5;
  std::string good = dir.File("good.jsonl", Jsonl(MakeKvHistory(o)));
  ProgramRun r = KvCheck(dir, good);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("linearizable"), std::string::npos) << r.out;

  std::string bad = dir.File(
      "bad.jsonl", Jsonl({Op(0, kOpPut, "a", 0, "OK", 0, 10), Op(1, kOpGet, "", 0, "ErrNoKey", 20, 30)}));
  std::string html = dir.path() + "/page.html";
  r = KvCheck(dir, "--html " + html + " " + bad);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("not linearizable"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("key \"k\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("get('k') -> ('', '0', 'ErrNoKey')"), std::string::npos) << r.out;
  EXPECT_NE(ReadFile(html).find("<!DOCTYPE html>"), std::string::npos);

  // Forty "ErrMaybe" puts that may each have applied, and two reads only a long search finds
  // contradictory.
  std::vector<KvOperation> hard = MakeMaybeHistory(MaybeShape::kHard, 40);
  std::string hard_path = dir.File("hard.jsonl", Jsonl(hard));
  r = KvCheck(dir, "--timeout=0.05 " + hard_path);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.out.find("unknown"), std::string::npos) << r.out;
  // A limit below one nanosecond is still a limit, not "none".
  r = KvCheck(dir, "--timeout 1e-12 " + hard_path);
  EXPECT_EQ(r.status, 2) << r.out << r.err;
}

TEST(KvCheckProgramTest, NulLineIsBadInputNotAHiddenOperation) {
  ScratchDir dir;
  // Not linearizable: a get that misses a put that returned before it.
  std::string text = Jsonl({Op(0, kOpPut, "a", 0, "OK", 0, 10), Op(1, kOpGet, "", 0, "ErrNoKey", 20, 30)});
  ASSERT_EQ(KvCheck(dir, dir.File("plain.jsonl", text)).status, 1);
  std::string path = dir.path() + "/nul.jsonl";
  std::ofstream(path) << std::string(1, '\0') << text;
  std::string html = dir.path() + "/page.html";
  ProgramRun r = KvCheck(dir, "--html " + html + " " + path);
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("line 1: NUL byte"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::ifstream(html).good()) << "an empty page was left behind";
}

TEST(KvCheckProgramTest, BadInputAndUsage) {
  ScratchDir dir;
  std::string lines = Jsonl({Op(0, kOpPut, "a", 0, "OK", 0, 10), Op(1, kOpGet, "a", 1, "OK", 20, 30)});
  std::string malformed = dir.File("m.jsonl", lines + "\n{\"client\": 0, \"input\": {\"Op\": \"x\"}}\n");
  const struct {
    std::string args;
    const char* err_has;
  } cases[] = {
      {malformed, "line 4: \"Op\" must be an integer"},
      {dir.File("t.jsonl", "not json\n"), "line 1: not valid JSON at column 1"},
      {dir.File("u.jsonl", lines + "{\"client\": \"\xe2\x82\"}\n"), "line 3: invalid UTF-8 at column 13"},
      {dir.path() + "/missing.jsonl", "cannot open"},
      {"", "no history given"},
      {"--timeout abc " + malformed, "bad --timeout"},
      {"--timeout", "needs a value"},
      {"--bogus " + malformed, "unknown option"},
      {"a.jsonl b.jsonl", "more than one"},
      // Found before the check runs, so no verdict is printed and then hidden by the status.
      {"--html " + dir.path() + "/no/such/dir/p.html " + dir.File("ok.jsonl", lines), "cannot open"},
      {"--html " + dir.path() + " " + dir.File("ok2.jsonl", lines), "cannot open"},
      // Opening the page first must not empty the history before it is read.
      {"--html " + dir.path() + "/same.jsonl " + dir.File("same.jsonl", lines), "is the history itself"},
      // Nanoseconds past the clock's range.
      {"--timeout 1e300 " + malformed, "--timeout must be at most"},
      {"--timeout 1e10 " + malformed, "--timeout must be at most"},
      {"--timeout=-1 " + malformed, "bad --timeout"},
      {"--timeout nan " + malformed, "bad --timeout"},
      {"--timeout inf " + malformed, "bad --timeout"},
      {"--memory-limit -1 " + malformed, "bad --memory-limit"},
      {"--memory-limit 1.5 " + malformed, "bad --memory-limit"},
      {"--memory-limit=99999999999999999999 " + malformed, "bad --memory-limit"},
      {"--memory-limit", "needs a value"},
  };
  for (const auto& c : cases) {
    ProgramRun r = KvCheck(dir, c.args);
    EXPECT_EQ(r.status, 3) << c.args;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.args << " gave: " << r.err;
    EXPECT_EQ(r.out, "") << c.args;
  }
}

// A line far longer than any a history holds is refused at once, even when the process may
// take much less memory than the line: exit 3 naming the line, never an abort. So is a value
// past its bound, however short the line.
TEST(KvCheckProgramTest, OversizedInputIsBadInputUnderAMemoryCap) {
  ScratchDir dir;
  auto line = [](const std::string& input_value, const std::string& output_value) {
    return R"({"client": 0, "input": {"Op": 1, "Key": "k", "Value": ")" + input_value +
           R"(", "Version": 0}, "call": 1, "output": {"Value": ")" + output_value +
           R"(", "Err": "OK"}, "return": 2})" + "\n";
  };
  const std::string ok = line("a", "");
  const struct {
    std::string text;
    const char* err_has;
  } cases[] = {
      {ok + line(std::string(40 << 20, 'x'), ""), "line 2: longer than 16777216 bytes"},
      {line(std::string(5 << 20, 'x'), std::string(5 << 20, 'y')),
       "line 1: \"input.Value\" is longer than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.File("big.jsonl", c.text);
    // 100 MiB of address space: far less than reading the whole line would take. (A
    // sanitized build reserves terabytes of address space for its shadow memory: no cap there.)
    ProgramRun r = KvCheck(dir, path, util::kSanitized ? "" : "ulimit -v 102400 && ");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
  }
  // The bounds are flags.
  const std::string path = dir.File("wide.jsonl", line(std::string(5 << 20, 'x'), ""));
  ProgramRun r = KvCheck(dir, "--max-value-bytes 6000000 " + path);
  EXPECT_EQ(r.status, 0) << r.err;
  r = KvCheck(dir, "--max-line-bytes 1000 " + path);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("line 1: longer than 1000 bytes"), std::string::npos) << r.err;
}

// The report of a history that is not linearizable lists the first few operations that show
// it and counts the rest; keys and values reach the terminal with their control bytes and
// bytes that are not UTF-8 escaped.
TEST(KvCheckProgramTest, ReportIsShortAndSafeForTheTerminal) {
  ScratchDir dir;
  std::vector<KvOperation> wide;
  for (int i = 0; i < 50; ++i) wide.push_back(Op(i, kOpGet, "nobody " + std::to_string(i), 0, "OK", 0, 10));
  ProgramRun r = KvCheck(dir, dir.File("wide.jsonl", Jsonl(wide)));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("50 of 50 operations legal in no state"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("('nobody 9', '0', 'OK')"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("('nobody 10', '0', 'OK')"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  ... and 40 more\n"), std::string::npos) << r.out;

  KvOperation nasty = Op(0, kOpGet,
                         "\x1b]0;owned\x07\xff\xc2\x9b"
                         "2J",
                         0, "OK", 0, 10);
  nasty.Input.Key = "k\x1b[31m\n";
  r = KvCheck(dir, dir.File("nasty.jsonl", Jsonl({nasty})));
  EXPECT_EQ(r.status, 1) << r.err;
  for (char c : r.out) {
    const auto b = static_cast<unsigned char>(c);
    EXPECT_TRUE(b == '\n' || (b >= 0x20 && b < 0x7f)) << "raw byte " << int(b) << " in " << r.out;
  }
  EXPECT_NE(r.out.find("key \"k\\x1b[31m\\n\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\\x1b]0;owned\\x07\\xff\\u009b2J"), std::string::npos) << r.out;
}

// An empty file is linearizable, as the model says, but says that it holds nothing: a save
// cut short must not pass unnoticed.
TEST(KvCheckProgramTest, EmptyHistorySaysSo) {
  ScratchDir dir;
  for (const char* text : {"", "\n\n  \n"}) {
    ProgramRun r = KvCheck(dir, dir.File("empty.jsonl", text));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "empty history: no operations to check\nlinearizable\n");
  }
}

// --minimize writes the smallest part that is still not linearizable, and its page beside it.
TEST(KvCheckProgramTest, MinimizeWritesThePartAndItsPage) {
  ScratchDir dir;
  HistoryOptions o;
  o.ops = 3000;
  o.keys = 2;
  o.stale_read_at = 0.5;
  const std::string bad = dir.File("bad.jsonl", Jsonl(MakeKvHistory(o)));
  const std::string part = dir.Path("part.jsonl");
  ProgramRun r = KvCheck(dir, "--minimize " + part + " " + bad);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(
      r.out.find("minimized: kept 3 of 3000 operations, not linearizable from the key's state at version "),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("wrote " + dir.Path("part.html")), std::string::npos) << r.out;
  std::vector<KvOperation> kept;
  std::string error;
  std::FILE* f = std::fopen(part.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(ReadHistoryJsonl(f, &kept, &error)) << error;
  std::fclose(f);
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_NE(ReadFile(dir.Path("part.html")).find("\"result\":\"Illegal\""), std::string::npos);

  // Nothing to reduce in a history that is linearizable; no file is left behind.
  o.stale_read_at = -1;
  r = KvCheck(dir,
              "--minimize " + dir.Path("none.jsonl") + " " + dir.File("good.jsonl", Jsonl(MakeKvHistory(o))));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("nothing to minimize"), std::string::npos) << r.out;
  EXPECT_FALSE(std::ifstream(dir.Path("none.jsonl")).good());
}

}  // namespace
}  // namespace models
