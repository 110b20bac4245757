// The HTML page: the fixed page (page.html, page.css, page.js) with the history embedded as
// JSON. The page draws on
// a canvas and only what is in view, so it stays usable for histories of 100,000 operations.
#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "linearizability/linearizability.h"
#include "linearizability/page.h"

namespace linearizability {
namespace {

int ResultRank(CheckResult r) {
  switch (r) {
    case CheckResult::kIllegal:
      return 0;
    case CheckResult::kUnknown:
      return 1;
    case CheckResult::kOk:
      return 2;
  }
  return 2;
}

// The earliest time on the page; every time is written relative to it, so that the page's
// numbers stay exact.
int64_t EarliestTime(const LinearizationInfo& info) {
  int64_t t0 = INT64_MAX;
  for (const PartitionInfo& p : info.Partitions()) {
    for (const OperationInfo& op : p.Operations) t0 = std::min(t0, op.Call);
  }
  for (const Annotation& a : info.Annotations()) t0 = std::min({t0, a.Start, a.End});
  if (info.Moment() != 0) t0 = std::min(t0, info.Moment());
  return t0 == INT64_MAX ? 0 : t0;
}

// Nanoseconds from t0 to t (t0 <= t) as the page reads them: a number, or a decimal string
// beyond 2^53, which a script's numbers no longer hold exactly. The difference is taken
// unsigned: it can exceed the signed range.
boost::json::value Offset(int64_t t, int64_t t0) {
  const uint64_t d = static_cast<uint64_t>(t) - static_cast<uint64_t>(t0);
  if (d <= (uint64_t{1} << 53)) return boost::json::value(d);
  return boost::json::value(std::to_string(d));
}

const char* DiagnosisName(Diagnosis d) {
  switch (d) {
    case Diagnosis::kSearch:
      return "search";
    case Diagnosis::kNeverLegal:
      return "never";
    case Diagnosis::kOrderCycle:
      return "cycle";
    case Diagnosis::kNone:
      break;
  }
  return "";
}

const char* LimitName(LimitReached l) {
  switch (l) {
    case LimitReached::kTime:
      return "time";
    case LimitReached::kMemory:
      return "memory";
    case LimitReached::kNone:
      break;
  }
  return "";
}

boost::json::array IntArray(const std::vector<int>& v) {
  boost::json::array a;
  a.reserve(v.size());
  for (int x : v) a.emplace_back(x);
  return a;
}

std::string PageData(const LinearizationInfo& info) {
  const int64_t t0 = EarliestTime(info);
  // Outcomes numbered in name order, so that each keeps its colour from page to page.
  std::map<std::string, int> outcome_ids;
  for (const PartitionInfo& p : info.Partitions()) {
    for (const OperationInfo& op : p.Operations) outcome_ids.emplace(op.Outcome, 0);
  }
  boost::json::array outcomes;
  for (auto& [name, id] : outcome_ids) {
    id = static_cast<int>(outcomes.size());
    outcomes.emplace_back(name);
  }
  auto outcome_id = [&](const std::string& o) { return outcome_ids.at(o); };

  // Partitions that are not linearizable first, then those left unknown.
  std::vector<const PartitionInfo*> order;
  for (const PartitionInfo& p : info.Partitions()) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](const PartitionInfo* a, const PartitionInfo* b) {
    return ResultRank(a->Result) < ResultRank(b->Result);
  });

  std::map<int, std::string> names;  // by the model's partition index
  for (const PartitionInfo& p : info.Partitions()) names[p.Index] = p.Name;

  boost::json::array partitions;
  for (const PartitionInfo* p : order) {
    boost::json::object jp;
    jp["name"] = p->Name;
    jp["result"] = CheckResultName(p->Result);
    jp["how"] = DiagnosisName(p->How);
    jp["limit"] = LimitName(p->Limit);
    if (p->StoppedBy >= 0) {
      auto it = names.find(p->StoppedBy);
      jp["stopped_by"] = it != names.end() ? it->second : "partition " + std::to_string(p->StoppedBy);
    }
    if (!p->Checked) jp["unchecked"] = true;
    jp["initial"] = p->InitialState;
    boost::json::array ops;
    ops.reserve(p->Operations.size());
    for (const OperationInfo& op : p->Operations) {
      boost::json::array o;
      o.reserve(5);
      o.emplace_back(op.ClientId);
      o.emplace_back(Offset(op.Call, t0));
      o.emplace_back(Offset(std::max(op.Call, op.Return), t0));
      o.emplace_back(op.Description);
      o.emplace_back(outcome_id(op.Outcome));
      ops.emplace_back(std::move(o));
    }
    jp["ops"] = std::move(ops);
    boost::json::array lins;
    for (const PartialLinearization& lin : p->Linearizations) {
      boost::json::object jl;
      jl["ops"] = IntArray(lin.Ops);
      boost::json::array states;
      states.reserve(lin.StatesAfter.size());
      for (const std::string& s : lin.StatesAfter) states.emplace_back(s);
      jl["states"] = std::move(states);
      lins.emplace_back(std::move(jl));
    }
    jp["lins"] = std::move(lins);
    jp["through"] = IntArray(p->LongestThrough);
    jp["unplaceable"] = IntArray(p->Unplaceable);
    partitions.emplace_back(std::move(jp));
  }

  boost::json::array annotations;
  for (const Annotation& a : info.Annotations()) {
    boost::json::object ja;
    ja["client"] = a.ClientId;
    ja["tag"] = a.Tag;
    ja["start"] = Offset(a.Start, t0);
    ja["end"] = Offset(std::max(a.Start, a.End), t0);
    ja["desc"] = a.Description;
    ja["details"] = a.Details;
    ja["text"] = a.TextColor;
    ja["bg"] = a.BackgroundColor;
    annotations.emplace_back(std::move(ja));
  }

  boost::json::array lanes;
  for (const auto& [lane, name] : info.AnnotationLaneNames())
    lanes.emplace_back(boost::json::array{lane, name});

  boost::json::object root;
  root["t0"] = std::to_string(t0);
  root["limit"] = LimitName(info.Limit());
  root["outcomes"] = std::move(outcomes);
  root["partitions"] = std::move(partitions);
  root["annotations"] = std::move(annotations);
  root["lanes"] = std::move(lanes);
  if (info.Moment() != 0) {
    root["moment"] = boost::json::object{{"t", Offset(info.Moment(), t0)}, {"label", info.MomentLabel()}};
  }
  std::string json = boost::json::serialize(root);
  // Inside a <script> element "</script>" must not appear; '<' occurs in JSON only inside
  // strings, where \u003c means the same.
  std::string safe;
  safe.reserve(json.size() + json.size() / 16);
  for (char c : json) {
    if (c == '<') {
      safe += "\\u003c";
    } else {
      safe += c;
    }
  }
  return safe;
}

}  // namespace

bool Visualize(const LinearizationInfo& info, std::FILE* out, std::string* error) {
  if (out == nullptr) {
    if (error != nullptr) *error = "no file to write to";
    return false;
  }
  const std::string data = PageData(info);
  const std::string_view page = PageTemplate();
  const std::string_view marker = kPageDataMarker;
  size_t at = page.find(marker);
  std::string_view head = page.substr(0, at);
  std::string_view tail = page.substr(at + marker.size());
  errno = 0;
  bool ok = std::fwrite(head.data(), 1, head.size(), out) == head.size() &&
            std::fwrite(data.data(), 1, data.size(), out) == data.size() &&
            std::fwrite(tail.data(), 1, tail.size(), out) == tail.size() && std::fflush(out) == 0;
  if (!ok && error != nullptr) {
    *error = errno != 0 ? std::strerror(errno) : "write failed";
  }
  return ok;
}

}  // namespace linearizability
