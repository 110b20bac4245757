// The data the history page is drawn from, as the visualizer writes it into the page.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <cstdio>
#include <string>

#include "linearizability/linearizability.h"

namespace linearizability {
namespace {

// The page info would give, and the JSON block of the page written from it.
boost::json::object PageData(const LinearizationInfo& info) {
  std::FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  if (f == nullptr) return {};
  std::string error;
  EXPECT_TRUE(Visualize(info, f, &error)) << error;
  std::string page;
  std::rewind(f);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) page.append(buf, n);
  std::fclose(f);
  const std::string open = "<script type=\"application/json\" id=\"data\">";
  size_t begin = page.find(open);
  size_t end = page.find("</script>", begin);
  EXPECT_NE(begin, std::string::npos);
  if (begin == std::string::npos) return {};
  begin += open.size();
  return boost::json::parse(page.substr(begin, end - begin)).as_object();
}

std::string Text(const boost::json::value& v) { return boost::json::serialize(v); }

PartitionInfo OnePartition(std::vector<OperationInfo> ops) {
  PartitionInfo p;
  p.Name = "key 'k'";
  p.Result = CheckResult::kOk;
  p.Operations = std::move(ops);
  p.LongestThrough.assign(p.Operations.size(), -1);
  return p;
}

// Times are written relative to the earliest; offsets beyond what a script's numbers hold
// exactly (2^53) are written as decimal strings.
TEST(PageDataTest, TimesAtTheEndsOfTheRangeStayExact) {
  LinearizationInfo info;
  info.SetPartitions({OnePartition({
      OperationInfo{0, INT64_MIN, INT64_MAX, "whole range", ""},
      OperationInfo{1, INT64_MIN + 5, INT64_MIN + 7, "near the start", ""},
  })});
  info.AddAnnotations({Annotation{0, "late", INT64_MAX - 1, INT64_MAX, "", "", "", ""}});
  boost::json::object d = PageData(info);
  EXPECT_EQ(Text(d.at("t0")), "\"-9223372036854775808\"");
  const boost::json::array& ops = d.at("partitions").as_array().at(0).at("ops").as_array();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(Text(ops[0].at(1)), "0");
  EXPECT_EQ(Text(ops[0].at(2)), "\"18446744073709551615\"");
  EXPECT_EQ(Text(ops[1].at(1)), "5");
  EXPECT_EQ(Text(ops[1].at(2)), "7");
  const boost::json::object& a = d.at("annotations").as_array().at(0).as_object();
  EXPECT_EQ(Text(a.at("start")), "\"18446744073709551614\"");
  EXPECT_EQ(Text(a.at("end")), "\"18446744073709551615\"");
}

}  // namespace
}  // namespace linearizability
