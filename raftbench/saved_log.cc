#include "raftbench/saved_log.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "labgob/labgob.h"

namespace raftbench {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

bool SameEntry(const raftapi::Entry& a, const raftapi::Entry& b) {
  return a.Term == b.Term && a.Command == b.Command;
}

bool SameValues(const raftapi::SavedState& a, const raftapi::SavedState& b) {
  return a.currentTerm == b.currentTerm && a.votedFor == b.votedFor && a.index0 == b.index0 &&
         a.snapshotIndex == b.snapshotIndex && a.snapshotTerm == b.snapshotTerm;
}

// Where the value that begins at `at` in bytes ends; kNone if none does. Reads a stretch
// after `at` that grows until it holds the value, so it costs about the value's length.
size_t SkipValue(const labgob::Rope& bytes, size_t at) {
  std::string scratch;
  for (size_t want = 64;; want *= 4) {
    const size_t n = std::min(want, bytes.size() - at);
    const std::string_view v = bytes.View(at, n, &scratch);
    labgob::msgpack::Reader r(v);
    if (r.Skip()) return at + static_cast<size_t>(r.Position() - reinterpret_cast<const uint8_t*>(v.data()));
    if (n == bytes.size() - at) return kNone;
  }
}

// The header of a MessagePack array at `at`: its element count and where its first element
// begins. (labgob's reader also checks the count against the bytes that follow, which this
// short view does not hold; the elements are read one by one after it anyway.)
bool ListHeader(const labgob::Rope& bytes, size_t at, size_t* count, size_t* first) {
  std::string scratch;
  const std::string_view v = bytes.View(at, std::min<size_t>(5, bytes.size() - at), &scratch);
  if (v.empty()) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(v.data());
  size_t width = 0;
  if ((p[0] & 0xf0) == 0x90) {
    *count = p[0] & 0x0f;
  } else if (p[0] == 0xdc || p[0] == 0xdd) {
    width = p[0] == 0xdc ? 2 : 4;
    if (v.size() < 1 + width) return false;
    *count = 0;
    for (size_t k = 1; k <= width; ++k) *count = *count << 8 | p[k];
  } else {
    return false;
  }
  *first = at + 1 + width;
  return true;
}

// Decodes the `count` entries encoded one after another in bytes, as the list they form.
bool DecodeEntries(std::string_view bytes, size_t count, std::vector<raftapi::Entry>* out) {
  std::string list;
  list.reserve(bytes.size() + 5);
  labgob::msgpack::Writer w(&list);
  w.ArrayHeader(count);
  list.append(bytes);
  labgob::LabDecoder d(list);
  return !d.Decode(out) && out->size() == count;
}

}  // namespace

bool EntryCache::Decode(std::string_view bytes, raftapi::Entry* e) {
  if (auto it = entries_.find(bytes); it != entries_.end()) {
    ++hits_;
    *e = it->second;
    return true;
  }
  raftapi::Entry fresh;
  labgob::LabDecoder d(bytes);
  if (d.Decode(&fresh)) return false;
  if (entries_.size() >= kEntries) {
    auto oldest = entries_.find(*order_.front());
    order_.pop_front();
    entries_.erase(oldest);
  }
  auto [it, added] = entries_.emplace(std::string(bytes), fresh);
  order_.push_back(&it->first);
  *e = std::move(fresh);
  return true;
}

bool SavedLog::Read(labgob::Rope bytes) {
  if (!incremental_) return readWhole(bytes);
  if (version_ > 0) {
    if (readIncremental(bytes)) return true;
    // Bytes that do not fit the layout's log position do not decode either, unless the
    // layout is not what it says.
    if (!readWhole(bytes)) return false;
    incremental_ = false;
    return true;
  }
  // The first read: both ways, and they must agree.
  raftapi::SavedState whole;
  if (!layout_.decode(bytes.String(), &whole)) return false;
  bool agree = readIncremental(bytes) && SameValues(whole, values_) && whole.log.size() == slots_.size();
  for (size_t i = 0; agree && i < slots_.size(); ++i) agree = SameEntry(whole.log[i], slots_[i].entry);
  if (!agree) {
    incremental_ = false;
    Take(std::move(whole));
  }
  return true;
}

void SavedLog::Take(raftapi::SavedState s) {
  std::vector<raftapi::Entry> log = std::move(s.log);
  s.log.clear();
  decoded_ = log.size();
  framed_ = false;
  bytes_ = labgob::Rope();
  const int64_t d = s.index0 - index0();
  if (log.empty()) return commitEmpty(s);
  raftapi::Entry base = std::move(log[0]);
  std::vector<raftapi::Entry> fresh(std::make_move_iterator(log.begin() + 1),
                                    std::make_move_iterator(log.end()));
  commit(s, d, std::move(base), false, 0, std::move(fresh));
}

bool SavedLog::readWhole(const labgob::Rope& bytes) {
  raftapi::SavedState s;
  if (!layout_.decode(bytes.String(), &s)) return false;
  Take(std::move(s));
  return true;
}

bool SavedLog::readIncremental(const labgob::Rope& b) {
  Frame f;
  if (!frame(b, &f)) return false;
  // Every value but the log, by the layout's own decode of the bytes with the list emptied.
  std::string scratch;
  std::string rest(b.View(0, f.header, &scratch));
  rest.push_back(static_cast<char>(0x90));
  rest.append(b.View(f.tail, b.size() - f.tail, &scratch));
  raftapi::SavedState values;
  if (!layout_.decode(rest, &values) || !values.log.empty()) return false;
  if (f.count == 0) {
    decoded_ = 0;
    commitEmpty(values);
    framed_ = false;
    bytes_ = labgob::Rope();
    return true;
  }

  // Now that index0 says how the two lists line up, the elements after element 0 kept from
  // the read before (byte for byte) need no decoding; element 0 (the base, which a compaction
  // may write anew) is kept if its bytes are the same too.
  const int64_t d = framed_ ? values.index0 - index0() : -1;
  const size_t kept = d == 0 ? f.aligned : matching(b, f.end0, d, f.count - 1);
  raftapi::Entry base;
  bool baseSame = false;
  if (framed_ && d >= 0 && d < static_cast<int64_t>(slots_.size())) {
    const size_t from = static_cast<size_t>((d == 0 ? begin_ : slots_[d - 1].end) - origin_);
    const size_t n = f.end0 - f.first;
    baseSame = static_cast<size_t>(slots_[d].end - origin_) - from == n &&
               b.CommonPrefix(f.first, bytes_, from, n) == n;
    if (baseSame) base = slots_[d].entry;
  }
  if (!baseSame) {
    std::vector<raftapi::Entry> one;
    if (!decodeElements(b, f, 0, 1, &one)) return false;
    base = std::move(one[0]);
  }
  std::vector<raftapi::Entry> fresh;
  if (!decodeElements(b, f, kept + 1, f.count - 1 - kept, &fresh)) return false;

  // The coordinate of the new bytes: the kept elements keep theirs.
  const int64_t origin = kept > 0 ? slots_[d].end - static_cast<int64_t>(f.end0) : 0;
  std::vector<int64_t> ends;
  ends.reserve(fresh.size());
  for (size_t k = kept + 1; k < f.count; ++k) ends.push_back(static_cast<int64_t>(endOf(f, k)) + origin);

  decoded_ = fresh.size() + (baseSame ? 0 : 1);
  commit(values, d, std::move(base), baseSame, kept, std::move(fresh));
  slots_[0].end = static_cast<int64_t>(f.end0) + origin;
  for (size_t k = kept + 1; k < f.count; ++k) slots_[k].end = ends[k - kept - 1];
  begin_ = static_cast<int64_t>(f.first) + origin;
  origin_ = origin;
  framed_ = true;
  bytes_ = b;
  return true;
}

bool SavedLog::decodeElements(const labgob::Rope& bytes, const Frame& f, size_t first, size_t count,
                              std::vector<raftapi::Entry>* out) const {
  std::string scratch;
  size_t at = first == 0 ? f.first : endOf(f, first - 1);
  if (cache_ == nullptr) {
    const size_t end = count == 0 ? at : endOf(f, first + count - 1);
    return DecodeEntries(bytes.View(at, end - at, &scratch), count, out);
  }
  out->resize(count);
  for (size_t k = 0; k < count; ++k) {
    const size_t end = endOf(f, first + k);
    if (!cache_->Decode(bytes.View(at, end - at, &scratch), &(*out)[k])) return false;
    at = end;
  }
  return true;
}

bool SavedLog::frame(const labgob::Rope& bytes, Frame* f) const {
  size_t at = 0;
  for (int k = 0; k < layout_.logPosition; ++k) {
    if ((at = SkipValue(bytes, at)) == kNone) return false;
  }
  f->header = at;
  if (!ListHeader(bytes, at, &f->count, &f->first)) return false;
  if (f->count == 0) {
    f->end0 = f->tail = f->first;
    return f->first <= bytes.size();
  }
  if (f->first >= bytes.size() || (f->end0 = SkipValue(bytes, f->first)) == kNone) return false;
  // The elements that are, byte for byte, the read before's at the same places need no
  // skipping: their ends are known.
  f->aligned = matching(bytes, f->end0, 0, f->count - 1);
  const size_t from = endOf(*f, f->aligned);
  std::string scratch;
  const std::string_view rest = bytes.View(from, bytes.size() - from, &scratch);
  labgob::msgpack::Reader r(rest);
  const auto* rest0 = reinterpret_cast<const uint8_t*>(rest.data());
  for (size_t k = f->aligned + 1; k < f->count; ++k) {
    if (!r.Skip()) return false;
    f->skipped.push_back(from + static_cast<size_t>(r.Position() - rest0));
  }
  f->tail = f->skipped.empty() ? from : f->skipped.back();
  return true;
}

size_t SavedLog::matching(const labgob::Rope& bytes, size_t start1, int64_t d, size_t limit) const {
  if (!framed_ || d < 0 || d + 1 >= static_cast<int64_t>(slots_.size())) return 0;
  const int64_t from = slots_[d].end;  // where element d + 1 begins, in the read before's coordinate
  const size_t oldFrom = static_cast<size_t>(from - origin_);
  const size_t oldTo = static_cast<size_t>(slots_.back().end - origin_);
  const size_t n = std::min(bytes.size() - start1, oldTo - oldFrom);
  const int64_t same = from + static_cast<int64_t>(bytes.CommonPrefix(start1, bytes_, oldFrom, n));
  // The elements after d that end within the common bytes.
  auto begin = slots_.begin() + d + 1;
  auto end = std::upper_bound(begin, slots_.end(), same, [](int64_t v, const Slot& s) { return v < s.end; });
  return std::min(static_cast<size_t>(end - begin), limit);
}

size_t SavedLog::endOf(const Frame& f, size_t k) const {
  if (k == 0) return f.end0;
  if (k <= f.aligned) return f.end0 + static_cast<size_t>(slots_[k].end - slots_[0].end);
  return f.skipped[k - f.aligned - 1];
}

void SavedLog::commit(const raftapi::SavedState& values, int64_t d, raftapi::Entry base, bool baseSame,
                      size_t kept, std::vector<raftapi::Entry> fresh) {
  const bool related = version_ > 0 && d >= 0 && d < static_cast<int64_t>(slots_.size());
  values_ = values;
  values_.log.clear();
  ++version_;
  if (!related) {
    slots_.clear();
    slots_.push_back({std::move(base), 0});
    for (raftapi::Entry& e : fresh) slots_.push_back({std::move(e), 0});
    firstChanged_ = values_.index0 + 1;
    baseChanged_ = true;
    return;
  }
  slots_.erase(slots_.begin(), slots_.begin() + d);
  baseChanged_ = !baseSame && slots_[0].entry.Term != base.Term;
  slots_[0].entry = std::move(base);
  // Fresh entries equal to those they replace change nothing.
  size_t same = kept;
  while (same - kept < fresh.size() && same + 1 < slots_.size() &&
         SameEntry(slots_[same + 1].entry, fresh[same - kept]))
    ++same;
  firstChanged_ = values_.index0 + 1 + static_cast<int64_t>(same);
  slots_.resize(1 + kept);
  for (raftapi::Entry& e : fresh) slots_.push_back({std::move(e), 0});
}

void SavedLog::commitEmpty(const raftapi::SavedState& values) {
  values_ = values;
  values_.log.clear();
  ++version_;
  slots_.clear();
  firstChanged_ = values_.index0 + 1;
  baseChanged_ = true;
}

}  // namespace raftbench
