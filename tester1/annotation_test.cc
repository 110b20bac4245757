/*
 * Exercises the process-wide annotation store through its public calls, judging it by what cleanup
 * prints and writes, what retrieve hands back and which lane AttachNotes gives a note. The store
 * and the environment variables outlive a single test, so the fixture resets both, and VIS_ENABLE
 * and VIS_FILE have to be set before the cleanup that reads them. Two tests let RunScenario and a
 * Config produce or write the notes. The interrupt test does without the fixture: a child process
 * has to die in it, and the child learns its file name from the environment.
 */
#include "tester1/annotation.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tester1/config.h"
#include "tester1/echo_testing.h"
#include "util/clock.h"

namespace tester {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a search for expected text then fails
// instead of crashing.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Null removes the variable, which is a different case from setting it to "". setenv copies the
// value, so the caller's string need not outlive the call.
void SetEnv(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

// A fresh TMPDIR for each test; VIS_ENABLE and VIS_FILE are unset around it.
class AnnotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, hence a writable array and not a string literal.
    char tmpl[] = "/tmp/annotation_test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    SetEnv("TMPDIR", dir_.c_str());
    SetEnv("VIS_ENABLE", nullptr);
    SetEnv("VIS_FILE", nullptr);
    // The store is shared by the whole process, so notes left by an earlier test would otherwise
    // turn up here.
    TheAnnotation().clear();
  }
  void TearDown() override {
    SetEnv("TMPDIR", nullptr);
    SetEnv("VIS_ENABLE", nullptr);
    SetEnv("VIS_FILE", nullptr);
    fs::remove_all(dir_);
  }
  // The order of the entries is unspecified; callers index the result only after checking that it
  // holds one file.
  std::vector<fs::path> Files() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path());
    return out;
  }

  fs::path dir_;
};

TEST_F(AnnotationTest, CleanupFollowsVisEnableAndVisFile) {
  enum FileKind { kTemp, kNamed, kNamedExisting, kMissingDir };
  const struct {
    const char* vis_enable;  // null: unset
    bool failed;
    bool annotate;
    FileKind file;
    bool want_write;
  } cases[] = {
      {nullptr, false, true, kNamed, false},  // passed: discarded
      {nullptr, true, true, kNamed, true},    // failed: written
      {"always", false, true, kNamedExisting, true},
      {"always", false, false, kNamed, false},  // nothing to write
      {"never", true, true, kNamed, false},
      {"Always", false, true, kNamed, false},  // exact, case-sensitive comparison
      {"yes", true, true, kTemp, true},        // any other value: only on failure
      {"", true, true, kTemp, true},           // VIS_FILE unset: a temporary file
      {nullptr, true, true, kMissingDir, false},
  };
  // With no umask, a created file gets exactly the mode passed to open; a umask of 077, for
  // instance, would turn 0644 into 0600 and break the permission check below.
  const mode_t old_umask = umask(0);
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i);
    // The directory is emptied first, so that whatever Files finds after cleanup comes from this
    // case.
    for (const fs::path& p : Files()) fs::remove(p);
    SetEnv("VIS_ENABLE", c.vis_enable);
    const fs::path named = dir_ / "vis.html";
    const std::string missing = (dir_ / "no-such-dir" / "vis.html").string();
    if (c.file == kNamed || c.file == kNamedExisting) SetEnv("VIS_FILE", named.c_str());
    if (c.file == kMissingDir) SetEnv("VIS_FILE", missing.c_str());
    // The two rows with a temporary file cover both ways to ask for one: case 6 is even and unsets
    // VIS_FILE, case 7 is odd and sets it to "".
    if (c.file == kTemp) SetEnv("VIS_FILE", i % 2 == 0 ? nullptr : "");
    if (c.file == kNamedExisting) {
      // 2 MiB of filler: if the file were not truncated, the part beyond the end of a shorter page
      // would survive and the search for "ZZZZ" would find it. The temporary stream closes at the
      // end of the statement, before cleanup opens the file.
      std::ofstream(named) << std::string(1 << 21, 'Z');
      fs::permissions(named, fs::perms::owner_read | fs::perms::owner_write);
    }
    if (c.annotate) {
      TheAnnotation().annotatePoint("point-tag", "a point", "its details", "#FF0000");
      // Left open on purpose: the page must also hold annotations that only cleanup brings to an
      // end.
      TheAnnotation().annotateContinuousStart("open-tag", "still open", "", "#00FF00");
    }

    ::testing::internal::CaptureStdout();
    TheAnnotation().cleanup(c.failed, c.failed ? "test failed" : "test passed");
    std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_TRUE(TheAnnotation().retrieve().empty());  // the store is left empty in every case
    std::vector<fs::path> files = Files();
    // This file was put there by the test itself, so it exists whether or not cleanup writes.
    if (c.file == kNamedExisting) {
      ASSERT_EQ(files.size(), 1u);
    } else if (!c.want_write) {
      EXPECT_TRUE(files.empty());
    }
    // open creates a missing file but not a missing directory. The path appears twice in the
    // message, once from cleanup and once from the error text of OpenVisualizationFile.
    if (c.file == kMissingDir) {
      EXPECT_EQ(out, "info: failed to open visualization file " + missing + " (open " + missing +
                         ": No such file or directory)\n");
      continue;
    }
    if (!c.want_write) {
      EXPECT_EQ(out, "");
      continue;
    }
    ASSERT_EQ(files.size(), 1u);
    const fs::path written = files[0];
    if (c.file == kTemp) {
      EXPECT_TRUE(std::regex_match(written.filename().string(), std::regex("history-.+\\.html"))) << written;
    } else {
      EXPECT_EQ(written, named);
    }
    EXPECT_EQ(out, "info: wrote visualization to " + written.string() + "\n");
    std::string page = ReadFile(written);
    EXPECT_EQ(page.find("ZZZZ"), std::string::npos) << "not truncated";
    EXPECT_NE(page.find("\"tag\":\"point-tag\""), std::string::npos);
    EXPECT_NE(page.find("\"tag\":\"open-tag\""), std::string::npos);
    EXPECT_NE(page.find("\"tag\":\"$ Test Info\""), std::string::npos);
    EXPECT_NE(page.find(std::string("\"desc\":\"") + (c.failed ? "test failed" : "test passed") + "\""),
              std::string::npos);
    // Only a newly created file takes the mode 0644; one that already existed keeps its own
    // permissions, so that case is left out.
    if (c.file == kNamed) {
      EXPECT_EQ(
          fs::status(written).permissions() & fs::perms::all,
          fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
  }
  umask(old_umask);
}

TEST_F(AnnotationTest, RetrieveTakesEverythingAndClosesOpenAnnotations) {
  Annotation& a = TheAnnotation();
  a.annotateContinuousStart("phase", "partitioned", "details", "#ABCDEF");
  a.annotatePoint("crash", "server 1", "", "");
  a.annotateContinuousStart("closed", "short", "", "");
  a.annotateContinuousEnd("closed");
  a.annotateContinuousEnd("unknown");  // ignored
  int64_t before = timestamp();
  std::vector<linearizability::Annotation> got = a.retrieve();
  int64_t after = timestamp();
  ASSERT_EQ(got.size(), 3u);
  // Finished records come first, in the order they were finished, and those still open follow. So
  // "phase", though started before the others, is last.
  EXPECT_EQ(got[0].Tag, "crash");
  EXPECT_EQ(got[1].Tag, "closed");
  EXPECT_LE(got[1].Start, got[1].End);
  const linearizability::Annotation& open = got[2];
  EXPECT_EQ(open.Tag, "phase");
  EXPECT_EQ(open.ClientId, 0);
  EXPECT_EQ(open.Description, "partitioned");
  EXPECT_EQ(open.Details, "details");
  EXPECT_EQ(open.BackgroundColor, "#ABCDEF");
  EXPECT_EQ(open.TextColor, "");
  // The start is the time the annotation was opened, while the end is taken inside retrieve and
  // therefore lies between the two readings.
  EXPECT_LT(open.Start, before);
  EXPECT_GE(open.End, before);
  EXPECT_LE(open.End, after);
  EXPECT_TRUE(a.retrieve().empty());  // the second call finds nothing
}

TEST_F(AnnotationTest, ConfigCleanupWritesTheStoreOfAFailedScenario) {
  const fs::path file = dir_ / "failed.html";
  SetEnv("VIS_FILE", file.c_str());
  ::testing::TestPartResultArray results;
  std::shared_ptr<Config> cfg;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    ::testing::internal::CaptureStdout();
    RunScenario(
        [&] {
          cfg = Config::MakeConfig(1, true, test::EchoStart());
          TheAnnotation().annotatePoint("note", "", "", "");
          EXPECT_TRUE(cfg->RetrieveAnnotations().size() == 1);  // handed to the history check
          // A second note is needed after the retrieval, because the store's cleanup writes no
          // page when nothing has been added since.
          TheAnnotation().annotatePoint("note", "", "", "");
          FailNow("scenario failed");
        },
        [&] { cfg->Cleanup(); });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "info: wrote visualization to " + file.string() + "\n");
  }
  // The one failure is that of FailNow. The expectation inside the body is intercepted too, so if
  // it failed the count would be 2.
  EXPECT_EQ(results.size(), 1);
  EXPECT_NE(ReadFile(file).find("\"desc\":\"test failed\""), std::string::npos);
}

// On a page, each of the harness's notes sits in the lane of what it shows.
TEST_F(AnnotationTest, PageLanesFollowWhatTheNotesShow) {
  std::vector<linearizability::Annotation> notes;
  RunScenario([&] {
    std::shared_ptr<Config> cfg = Config::MakeConfig(3, true, test::EchoStart());
    cfg->MakeGroupStart(7, 3, test::EchoStart());
    std::shared_ptr<ServerGrp> grp = cfg->Group(0);
    grp->Partition({0, 1}, {2});
    cfg->Group(7)->Partition({0}, {1, 2});
    grp->ConnectAll();
    grp->ShutdownServer(1);
    grp->StartServer(1);
    grp->DisconnectAll(0);
    grp->ConnectOne(0);
    cfg->SetReliable(false);
    cfg->SetLongDelays(true);
    cfg->SetLongReordering(true);
    TheAnnotation().annotatePoint("something else", "", "", "");
    // Taken before Cleanup, which would leave the store empty.
    notes = cfg->RetrieveAnnotations();
    cfg->Cleanup();
  });
  // The comparison runs both ways: a note whose tag is not listed stops the test, and the final
  // count shows that each listed tag occurred. Tags of group 0 carry no suffix, those of group 7
  // do.
  const std::map<std::string, std::string> want = {
      {"partition", "partitions"},
      {"partition (group 7)", "partitions"},
      {"heal", "partitions"},
      {"server-0-1 down", "servers"},
      {"server-0-1 restart", "servers"},
      {"server-0-0 disconnect", "servers"},
      {"server-0-0 connect", "servers"},
      {"network", "network"},
      {"long delays", "network"},
      {"long reordering", "network"},
      {"something else", "other notes"},
  };
  linearizability::LinearizationInfo info;
  AttachNotes(&info, notes);
  ASSERT_EQ(info.Annotations().size(), notes.size());
  std::set<std::string> seen;
  for (const linearizability::Annotation& n : info.Annotations()) {
    SCOPED_TRACE(n.Tag);
    auto lane = info.AnnotationLaneNames().find(n.ClientId);
    ASSERT_NE(lane, info.AnnotationLaneNames().end());
    ASSERT_TRUE(want.contains(n.Tag));
    EXPECT_EQ(lane->second, want.at(n.Tag));
    seen.insert(n.Tag);
  }
  EXPECT_EQ(seen.size(), want.size());
}

TEST(AnnotationDeathTest, InterruptWritesTheStoreAndEndsTheProcessWithStatusOne) {
  // The interrupt thread exists from process start; a child that re-runs the program has it.
  // The child runs this test from its start, so it finds the file name in its environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only the parent finds the variable unset and creates the file. The child inherits the variable
  // and so writes to the file that the parent reads afterwards. The 5 passed to mkstemps is the
  // length of ".html".
  if (std::getenv("ANNOTATION_TEST_INTERRUPT_FILE") == nullptr) {
    char tmpl[] = "/tmp/annotation_test-interrupt-XXXXXX.html";
    int fd = mkstemps(tmpl, 5);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("ANNOTATION_TEST_INTERRUPT_FILE", tmpl, 1);
  }
  const fs::path file = std::getenv("ANNOTATION_TEST_INTERRUPT_FILE");
  setenv("VIS_FILE", file.c_str(), 1);
  // No setting is needed for a page here, since the interrupt thread calls cleanup with failed set
  // to true.
  unsetenv("VIS_ENABLE");
  // The signal handler merely writes a byte to a pipe; the page and the exit are the work of the
  // interrupt thread. The sleep keeps the child alive meanwhile, and if the thread never acted,
  // the statement would run to its end and the expectation would fail.
  EXPECT_EXIT(
      {
        TheAnnotation().annotatePoint("before the interrupt", "", "", "");
        raise(SIGINT);
        util::SleepFor(util::seconds(10));
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_NE(ReadFile(file).find("\"desc\":\"interrupted\""), std::string::npos);
  unsetenv("VIS_FILE");
  unsetenv("ANNOTATION_TEST_INTERRUPT_FILE");
  fs::remove(file);
}

}  // namespace
}  // namespace tester
