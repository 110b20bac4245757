// Opens a history page in a real browser (headless Chromium): the page must run without a
// script error, show every operation, open a history that is not linearizable on the first
// operation that could not be placed, label the annotation lanes, and show an operation's
// details when it is clicked. The screenshot of the page as it opens is kept in the build
// directory as kv_browser_test.png.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "linearizability/linearizability.h"
#include "models1/kv.h"
#include "models1/kv_testing.h"
#include "models1/scratch_dir.h"

namespace models {
namespace {

constexpr char kChromium[] = "/usr/bin/chromium";

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The text as the DOM serializer writes it inside an element.
std::string HtmlEscaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// The details panel of a dumped page (the script's own text left out).
std::string DetailsPanel(const std::string& dom) {
  size_t begin = dom.find("id=\"details\"");
  size_t end = dom.find("<script", begin);
  if (begin == std::string::npos || end == std::string::npos) return "";
  return dom.substr(begin, end - begin);
}

// The value of the attribute name="..." of the element with the given id, or "".
std::string Attribute(const std::string& dom, const std::string& id, const std::string& name) {
  size_t at = dom.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  size_t end = dom.find('>', at);
  size_t a = dom.find(" " + name + "=\"", at);
  if (a == std::string::npos || a > end) return "";
  a += name.size() + 3;
  return dom.substr(a, dom.find('"', a) - a);
}

// The text of the element with the given id (no child elements).
std::string Text(const std::string& dom, const std::string& id) {
  size_t at = dom.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  size_t begin = dom.find('>', at) + 1;
  return dom.substr(begin, dom.find('<', begin) - begin);
}

KvOperation Op(int client, uint8_t kind, std::string key, std::string value, uint64_t version,
               std::string err, int64_t call, int64_t ret) {
  constexpr int64_t kBase = 1'700'000'000'000'000'000;
  KvOperation op;
  op.ClientId = client;
  op.Input = KvInput{kind, std::move(key), kind == kOpPut ? value : "", kind == kOpPut ? version : 0};
  op.Output = kind == kOpPut ? KvOutput{"", 0, err} : KvOutput{value, version, err};
  op.Call = kBase + call * 1000;
  op.Return = kBase + ret * 1000;
  return op;
}

class BrowserTest : public testing::Test {
 protected:
  void SetUp() override {
    if (access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
    scratch_ = std::make_unique<ScratchDir>();
    dir_ = scratch_->path();
  }

  // Runs Chromium headless on url with extra flags; returns its exit status, stdout in *out.
  int Chromium(const std::string& flags, const std::string& url, std::string* out, std::string* err) {
    std::string profile = dir_ + "/profile-" + std::to_string(runs_++);
    std::string cmd = std::string("timeout 90 ") + kChromium +
                      " --headless --disable-gpu --no-first-run --disable-background-networking"
                      " --disable-component-update --disable-sync --user-data-dir=" +
                      profile + (geteuid() == 0 ? " --no-sandbox" : "") + " " + flags + " '" + url + "' >" +
                      dir_ + "/out 2>" + dir_ + "/err";
    int rc = std::system(cmd.c_str());
    *out = ReadFile(dir_ + "/out");
    *err = ReadFile(dir_ + "/err");
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  // Writes info as a page named name and opens it (with the location hash given) in a window
  // of 1400 by 700 pixels; returns the page's DOM once its script has run.
  std::string Open(const linearizability::LinearizationInfo& info, const std::string& name,
                   const std::string& hash = "") {
    const std::string page = dir_ + "/" + name;
    std::FILE* f = std::fopen(page.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return "";
    std::string error;
    EXPECT_TRUE(linearizability::Visualize(info, f, &error)) << error;
    std::fclose(f);
    std::string dom, err;
    EXPECT_EQ(Chromium("--virtual-time-budget=20000 --window-size=1400,700 --dump-dom",
                       "file://" + page + hash, &dom, &err),
              0)
        << err;
    EXPECT_NE(dom.find(R"(data-ready="1")"), std::string::npos)
        << "the page did not finish: " << dom.substr(0, std::min<size_t>(dom.size(), 3000));
    EXPECT_NE(dom.find(R"(id="errors" hidden="" data-count="0")"), std::string::npos)
        << "script errors: " << dom.substr(0, std::min<size_t>(dom.size(), 3000));
    return dom;
  }

  std::unique_ptr<ScratchDir> scratch_;
  std::string dir_;
  int runs_ = 0;
};

TEST_F(BrowserTest, PageShowsOperationsAndDetails) {
  // Key "k": two puts that both asked for version 0, a read of the first one's value, and
  // then a read of the second one's, which only a search finds impossible. Key "x" is fine,
  // with every outcome.
  std::vector<KvOperation> history = {
      Op(0, kOpPut, "k", "a", 0, "ErrMaybe", 0, 100),   Op(1, kOpGet, "k", "a", 1, "OK", 150, 250),
      Op(2, kOpPut, "k", "b", 0, "ErrMaybe", 0, 100),   Op(2, kOpPut, "k", "c", 5, "ErrVersion", 320, 420),
      Op(1, kOpGet, "k", "b", 1, "OK", 450, 550),       Op(3, kOpGet, "x", "", 0, "ErrNoKey", 0, 80),
      Op(3, kOpPut, "x", "1", 0, "ErrMaybe", 100, 600), Op(4, kOpGet, "x", "1", 1, "OK", 650, 700),
  };
  auto [result, info] =
      linearizability::CheckOperationsVerbose(GetKvModel(), history, std::chrono::seconds(1));
  ASSERT_EQ(result, linearizability::CheckResult::kIllegal);
  // Notes in four named lanes, as the harness makes them; lane 3 is left unnamed.
  const int64_t t0 = history[0].Call;
  info.AddAnnotations({
      linearizability::Annotation{0, "partition", history[2].Call, history[4].Return,
                                  "partition [0 1 2] | [3 4]", "", "", "#FFE0E0"},
      linearizability::Annotation{1, "server-0-1 down", t0 + 120'000, t0 + 300'000, "shutdown server-0-1", "",
                                  "", "#FFCDD2"},
      linearizability::Annotation{1, "server-0-1 restart", t0 + 300'000, t0 + 300'000, "restart server-0-1",
                                  "", "", "#C8E6C9"},
      linearizability::Annotation{2, "network", t0 + 50'000, t0 + 50'000, "network unreliable", "", "",
                                  "#FFF59D"},
      linearizability::Annotation{3, "misc", t0, t0 + 10'000, "something else", "", "", ""},
      linearizability::Annotation{4, "client phase 1", t0, t0 + 700'000, "5 clients for 700 ms", "", "",
                                  "#C5CAE9"},
  });
  info.NameAnnotationLane(0, "partitions");
  info.NameAnnotationLane(1, "servers");
  info.NameAnnotationLane(2, "network");
  info.NameAnnotationLane(4, "client phases");
  const linearizability::PartitionInfo* bad = nullptr;
  for (const auto& p : info.Partitions()) {
    if (p.Result == linearizability::CheckResult::kIllegal) bad = &p;
  }
  ASSERT_NE(bad, nullptr);
  ASSERT_FALSE(bad->Unplaceable.empty());
  const int clicked = bad->Unplaceable[0];
  const std::string description = bad->Operations[clicked].Description;

  const std::string page = std::string(ARTIFACT_DIR) + "/kv_browser_test.html";
  std::FILE* f = std::fopen(page.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::string error;
  ASSERT_TRUE(linearizability::Visualize(info, f, &error)) << error;
  std::fclose(f);
  // Opened as it is, the page selects the first operation that could not be placed (of the
  // partition that is not linearizable, listed first) and tells why.
  std::string dom, err;
  ASSERT_EQ(Chromium("--virtual-time-budget=5000 --dump-dom", "file://" + page, &dom, &err), 0) << err;
  EXPECT_NE(dom.find(R"(data-verdict="Illegal")"), std::string::npos);
  EXPECT_NE(dom.find(">not linearizable<"), std::string::npos);
  {
    const std::string panel = DetailsPanel(dom);
    EXPECT_NE(panel.find("data-selected=\"0," + std::to_string(clicked) + "\""), std::string::npos) << panel;
    EXPECT_NE(panel.find("<h3>" + HtmlEscaped(description) + "</h3>"), std::string::npos) << panel;
    const auto& longest = bad->Linearizations.at(0);
    const std::string reached = longest.Ops.empty() ? bad->InitialState : longest.StatesAfter.back();
    EXPECT_EQ(reached, "{a 1}");  // put a, put b (not applied), get a, the refused put c; then not "get b"
    EXPECT_NE(panel.find("state reached</span><span>" + HtmlEscaped(reached) + "</span>"), std::string::npos)
        << panel;
    EXPECT_NE(panel.find(std::to_string(longest.Ops.size()) + " of 5 operations"), std::string::npos)
        << panel;
    EXPECT_NE(panel.find("the model does not accept it in the state reached"), std::string::npos) << panel;
  }
  // Each annotation lane has a switch with its name (or number), in the order drawn.
  size_t at = 0;
  for (const char* lane : {"partitions", "servers", "network", "lane 3", "client phases"}) {
    size_t found = dom.find("data-lane=\"" + std::string(lane) + "\"", at);
    EXPECT_NE(found, std::string::npos) << lane;
    if (found != std::string::npos) at = found;
  }

  // A click on that operation through the page's own hit test selects it too.
  const std::string url = "file://" + page + "#select=0," + std::to_string(clicked);
  ASSERT_EQ(Chromium("--virtual-time-budget=5000 --dump-dom", url, &dom, &err), 0) << err;
  EXPECT_NE(dom.find(R"(id="errors" hidden="" data-count="0")"), std::string::npos)
      << "script errors: " << dom.substr(0, std::min<size_t>(dom.size(), 3000));
  EXPECT_EQ(err.find("Uncaught"), std::string::npos) << err;
  EXPECT_NE(dom.find(R"(data-ready="1")"), std::string::npos) << "the page did not finish";
  EXPECT_NE(dom.find("data-ops=\"" + std::to_string(history.size()) + "\""), std::string::npos);
  EXPECT_NE(dom.find(std::to_string(history.size()) + " operations in 2 partitions"), std::string::npos);
  // The click went through the page's own hit test and selected that operation.
  std::string panel = DetailsPanel(dom);
  EXPECT_NE(panel.find("data-selected=\"0," + std::to_string(clicked) + "\""), std::string::npos) << panel;
  EXPECT_NE(panel.find("<h3>" + HtmlEscaped(description) + "</h3>"), std::string::npos) << panel;
  EXPECT_NE(panel.find("could not be placed"), std::string::npos) << panel;

  // An operation of the longest partial linearization shows the states around it.
  const int first = bad->Linearizations.at(0).Ops.at(0);
  ASSERT_EQ(Chromium("--virtual-time-budget=5000 --dump-dom",
                     "file://" + page + "#select=0," + std::to_string(first), &dom, &err),
            0)
      << err;
  panel = DetailsPanel(dom);
  EXPECT_NE(panel.find(HtmlEscaped(bad->Operations[first].Description)), std::string::npos) << panel;
  EXPECT_NE(panel.find("#1 of " + std::to_string(bad->Linearizations[0].Ops.size())), std::string::npos)
      << panel;
  EXPECT_NE(panel.find("state before</span><span>{ 0}"), std::string::npos) << panel;
  EXPECT_NE(panel.find("state after</span><span>{a 1}"), std::string::npos) << panel;

  const std::string png = std::string(ARTIFACT_DIR) + "/kv_browser_test.png";
  std::remove(png.c_str());
  std::string out;
  EXPECT_EQ(Chromium("--virtual-time-budget=5000 --window-size=1400,700 --screenshot=" + png,
                     "file://" + page, &out, &err),
            0)
      << err;
  std::ifstream shot(png, std::ios::binary | std::ios::ate);
  ASSERT_TRUE(shot.good()) << "no screenshot: " << err;
  EXPECT_GT(shot.tellg(), 1000);
}

// The page the harness writes at the end of a scenario: annotations and no operations.
TEST_F(BrowserTest, AnnotationOnlyPage) {
  linearizability::LinearizationInfo info =
      linearizability::CheckOperationsVerbose(GetKvModel(), {}, std::chrono::nanoseconds(0)).second;
  constexpr int64_t kStart = 1'700'000'000'000'000'000;
  info.AddAnnotations({
      linearizability::Annotation{0, "leader elected", kStart, kStart + 5'000'000, "server 1", "", "", ""},
      linearizability::Annotation{0, "$ Test Info", kStart + 9'000'000, kStart + 9'001'000, "test failed",
                                  "test failed", "", "#FAFAFA"},
  });
  const std::string page = dir_ + "/annotations.html";
  std::FILE* f = std::fopen(page.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::string error;
  ASSERT_TRUE(linearizability::Visualize(GetKvModel(), info, f, &error)) << error;
  std::fclose(f);
  std::string dom, err;
  ASSERT_EQ(Chromium("--virtual-time-budget=5000 --dump-dom", "file://" + page + "#select=a,1", &dom, &err),
            0)
      << err;
  EXPECT_NE(dom.find(R"(id="errors" hidden="" data-count="0")"), std::string::npos)
      << dom.substr(0, std::min<size_t>(dom.size(), 3000));
  EXPECT_NE(dom.find(R"(data-ops="0" data-partitions="0" data-annotations="2")"), std::string::npos);
  // No history, no verdict: nothing was checked.
  const size_t verdict = dom.find(R"(<span id="verdict")");
  ASSERT_NE(verdict, std::string::npos);
  const size_t text = dom.find('>', verdict) + 1;
  EXPECT_EQ(dom.substr(text, 7), "</span>") << dom.substr(verdict, 120);
  std::string panel = DetailsPanel(dom);
  EXPECT_NE(panel.find(R"(data-selected="a1")"), std::string::npos) << panel;
  EXPECT_NE(panel.find("<h3>$ Test Info</h3>"), std::string::npos) << panel;
  EXPECT_NE(panel.find("test failed"), std::string::npos) << panel;
}

// A call and return at the ends of the 64-bit range: the page still draws, fits, and shows
// both times exactly.
TEST_F(BrowserTest, TimesAtTheEndsOfTheRange) {
  std::vector<KvOperation> history = {Op(0, kOpPut, "k", "a", 0, "OK", 0, 1)};
  history[0].Call = INT64_MIN;
  history[0].Return = INT64_MAX;
  auto [result, info] =
      linearizability::CheckOperationsVerbose(GetKvModel(), history, std::chrono::seconds(1));
  ASSERT_EQ(result, linearizability::CheckResult::kOk);
  const std::string page = dir_ + "/range.html";
  std::FILE* f = std::fopen(page.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::string error;
  ASSERT_TRUE(linearizability::Visualize(info, f, &error)) << error;
  std::fclose(f);
  std::string dom, err;
  ASSERT_EQ(Chromium("--virtual-time-budget=5000 --dump-dom", "file://" + page + "#select=0,0", &dom, &err),
            0)
      << err;
  EXPECT_NE(dom.find(R"(id="errors" hidden="" data-count="0")"), std::string::npos)
      << dom.substr(0, std::min<size_t>(dom.size(), 3000));
  EXPECT_NE(dom.find(R"(data-drawn="1")"), std::string::npos) << "the operation is not in view";
  const std::string panel = DetailsPanel(dom);
  EXPECT_NE(panel.find("(-9223372036854775808 ns)"), std::string::npos) << panel;
  EXPECT_NE(panel.find("(9223372036854775807 ns)"), std::string::npos) << panel;
}

// Far more operations that cannot be placed than a script may pass as arguments to a call:
// the page still opens on the first of them.
TEST_F(BrowserTest, PageSurvivesHundredsOfThousandsOfUnplaceableOperations) {
  std::vector<KvOperation> history;
  for (int i = 0; i < 150'000; ++i) {
    history.push_back(Op(i % 1000, kOpGet, "k", "w" + std::to_string(i), 0, "OK", 0, 10));
  }
  auto [result, info] =
      linearizability::CheckOperationsVerbose(GetKvModel(), history, std::chrono::seconds(10));
  ASSERT_EQ(result, linearizability::CheckResult::kIllegal);
  ASSERT_EQ(info.Partitions().at(0).Unplaceable.size(), history.size());
  const std::string dom = Open(info, "wide.html");
  EXPECT_EQ(Attribute(dom, "details", "data-selected"), "0,0");
  EXPECT_NE(DetailsPanel(dom).find("legal in no state"), std::string::npos) << DetailsPanel(dom);
}

// Each partition says what its check came to: a partition the check never finished because
// another one failed first is not checked, not unknown; a memory limit is not a time limit.
TEST_F(BrowserTest, UnfinishedPartitionsSayWhy) {
  // Key "a": illegal at once, and the largest, so checked first. Key "b": a long search.
  std::vector<KvOperation> history = MakeMaybeHistory(MaybeShape::kOrderCycle, 60, "a");
  for (const KvOperation& op : MakeMaybeHistory(MaybeShape::kHard, 20, "b")) history.push_back(op);
  auto [result, info] =
      linearizability::CheckOperationsVerbose(GetKvModel(), history, std::chrono::seconds(10));
  ASSERT_EQ(result, linearizability::CheckResult::kIllegal);
  std::string dom = Open(info, "stopped.html");
  EXPECT_NE(dom.find(">key 'b' (not checked: stopped after key 'a' failed)</option>"), std::string::npos)
      << dom.substr(0, std::min<size_t>(dom.size(), 3000));

  const linearizability::CheckLimits tight{std::chrono::nanoseconds(0), size_t{1} << 20};
  auto [unknown, memory] =
      linearizability::CheckOperationsVerbose(GetKvModel(), MakeMaybeHistory(MaybeShape::kHard, 40), tight);
  ASSERT_EQ(unknown, linearizability::CheckResult::kUnknown);
  dom = Open(memory, "memory.html");
  EXPECT_EQ(Text(dom, "verdict"), "unknown (memory limit)");
  EXPECT_NE(dom.find(">key 'k' (Unknown (memory limit))</option>"), std::string::npos);
}

// A history of 2.2 seconds in which a read of 276 microseconds, at 1.117 s, is legal nowhere: the page opens
// on it zoomed in, the read wide on the screen, and the time axis labelled finely enough that no two ticks
// read the same.
TEST_F(BrowserTest, PreselectedOperationOpensZoomedWithDistinctTicks) {
  std::vector<KvOperation> history;
  int64_t t = 0;
  for (int i = 0; i < 200; ++i, t += 11'000) {  // microseconds
    history.push_back(Op(0, kOpPut, "k", "v" + std::to_string(i), i, "OK", t, t + 5'000));
  }
  // A read of a value no put wrote.
  history.push_back(Op(1, kOpGet, "k", "x", 101, "OK", 1'117'000, 1'117'276));
  auto [result, info] =
      linearizability::CheckOperationsVerbose(GetKvModel(), history, std::chrono::seconds(10));
  ASSERT_EQ(result, linearizability::CheckResult::kIllegal);
  const std::string dom = Open(info, "zoom.html");
  const std::string selected = Attribute(dom, "details", "data-selected");
  EXPECT_NE(DetailsPanel(dom).find("<h3>get('k') -&gt; ('x', '101', 'OK')</h3>"), std::string::npos)
      << DetailsPanel(dom);
  // At fit zoom a 276 µs read in 2.2 s is about a tenth of a pixel wide.
  EXPECT_GE(std::stoi("0" + Attribute(dom, "details", "data-selected-px")), 200) << selected;
  std::string ticks = Attribute(dom, "status", "data-ticks");
  for (size_t q; (q = ticks.find("&quot;")) != std::string::npos;) ticks.replace(q, 6, "\"");
  std::vector<std::string> labels;
  for (size_t a = ticks.find('"'); a != std::string::npos; a = ticks.find('"', ticks.find('"', a + 1) + 1)) {
    labels.push_back(ticks.substr(a + 1, ticks.find('"', a + 1) - a - 1));
  }
  ASSERT_GE(labels.size(), 3u) << ticks;
  std::set<std::string> distinct(labels.begin(), labels.end());
  EXPECT_EQ(distinct.size(), labels.size()) << ticks;
  EXPECT_EQ(labels[0].substr(0, 4), "1.11") << ticks;
}

// A history cut short by a failure elsewhere (a monitor's, a time-out): its operations are
// drawn unchecked beside the servers' lanes, and the page opens on the moment of the failure,
// zoomed in so that what came just before it is readable.
TEST_F(BrowserTest, APageCutShortByAFailureOpensOnItsMoment) {
  std::vector<KvOperation> history;
  for (int i = 0; i < 200; ++i) {  // one put every 10 ms, for 2 s
    history.push_back(
        Op(i % 3, kOpPut, "k" + std::to_string(i % 2), "v", i / 2, "OK", i * 10'000, i * 10'000 + 4'000));
  }
  linearizability::LinearizationInfo info = linearizability::DescribeUnchecked(GetKvModel(), history);
  ASSERT_EQ(info.OperationCount(), history.size());
  constexpr int64_t kBase = 1'700'000'000'000'000'000;
  for (int server = 0; server < 3; ++server) {
    info.NameAnnotationLane(10 + server, "server " + std::to_string(server));
    for (int k = 0; k < 40; ++k) {
      const int64_t at = kBase + (k * 50'000 + server * 7'000) * 1000;
      info.AddAnnotations({linearizability::Annotation{10 + server, "Raft.AppendEntries", at, at,
                                                       "AE>1 t3 p7/t3 c7 ok", "", "", "#BBDEFB"}});
    }
  }
  const int64_t failure = kBase + 1'537'000'000;  // 1.537 s after the first call
  info.SetMoment(failure, "election safety broken");
  const std::string dom = Open(info, "cut.html");
  EXPECT_EQ(Text(dom, "verdict"), "not checked: the scenario failed first");
  EXPECT_NE(dom.find(">key 'k0' (not checked (the scenario failed first))</option>"), std::string::npos);
  EXPECT_NE(dom.find(R"(data-lane="server 2")"), std::string::npos);
  EXPECT_EQ(Attribute(dom, "status", "data-moment"), "1537000000");
  EXPECT_NE(dom.find(R"(data-ops="200")"), std::string::npos);
  // The view holds the moment, and a few tens of milliseconds around it, not the whole 2 s.
  std::string ticks = Attribute(dom, "status", "data-ticks");
  for (size_t q; (q = ticks.find("&quot;")) != std::string::npos;) ticks.replace(q, 6, "\"");
  std::vector<double> seconds;
  for (size_t a = ticks.find('"'); a != std::string::npos; a = ticks.find('"', ticks.find('"', a + 1) + 1)) {
    const std::string label = ticks.substr(a + 1, ticks.find('"', a + 1) - a - 1);
    const double v = std::stod(label);
    seconds.push_back(label.ends_with(" ms") ? v / 1000 : v);
  }
  ASSERT_GE(seconds.size(), 3u) << ticks;
  EXPECT_LT(seconds.front(), 1.537) << ticks;
  EXPECT_GT(seconds.back(), 1.537) << ticks;
  EXPECT_LT(seconds.back() - seconds.front(), 0.5) << ticks;
}

}  // namespace
}  // namespace models
