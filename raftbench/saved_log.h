// SavedLog: one server's saved Raft state as a reader that reads it again and again sees it
// (the safety monitors' poll): the values of the latest read, its log decoded, and where that
// log first differs from the read before. A read costs what changed, not the log's length.
#ifndef RAFTBENCH_SAVED_LOG_H_
#define RAFTBENCH_SAVED_LOG_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "labgob/rope.h"
#include "raftapi/raftapi.h"

namespace raftbench {

// Decoded log entries by their encoded bytes, the latest kEntries of them. The SavedLogs of one
// group's servers may share one: an entry that several servers hold, byte for byte, is then
// decoded once, and their logs hold one value of it. Not synchronised: its owner uses it under
// the lock that guards the SavedLogs sharing it.
class EntryCache {
 public:
  static constexpr size_t kEntries = 8192;

  EntryCache() = default;
  EntryCache(const EntryCache&) = delete;
  EntryCache& operator=(const EntryCache&) = delete;

  // The entry whose encoding (one Entry record) is bytes, decoded now or before; false if the
  // bytes do not decode.
  bool Decode(std::string_view bytes, raftapi::Entry* e);
  // How many Decode calls found the entry decoded before.
  uint64_t hits() const { return hits_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, raftapi::Entry, Hash, std::equal_to<>> entries_;
  std::deque<const std::string*> order_;  // the keys of entries_, oldest first
  uint64_t hits_ = 0;
};

// A read costs what changed, not the log's length, when the layout says where its log lies
// (raftapi::StateLayout::logPosition): the entries whose bytes are those of the read before are
// kept, not decoded again, and only the rest is decoded; bytes both reads hold in pieces of one
// buffer (a peer's log that keeps its entries' bytes, labgob::EncodedList) are not even
// compared. Other layouts are decoded whole, and the new log compared with the kept one.
//
// The first read of a layout that says where its log lies is decoded both ways; if the two
// disagree, the layout is not what it says and every later read decodes it whole.
//
// Not synchronised: its owner reads and changes it under whatever lock guards it.
class SavedLog {
 public:
  // cache (may be null; else it must outlive the log) decodes the entries read.
  explicit SavedLog(raftapi::StateLayout layout, EntryCache* cache = nullptr)
      : layout_(layout), incremental_(layout.logPosition >= 0), cache_(cache) {}
  SavedLog(const SavedLog&) = delete;
  SavedLog& operator=(const SavedLog&) = delete;

  // One read of the slot's bytes. False, keeping the state of the read before, if they do
  // not decode.
  bool Read(labgob::Rope bytes);
  // One read of a state already decoded.
  void Take(raftapi::SavedState s);

  // Grows with every successful read: by one, so that a reader can tell whether it missed
  // one (by two for a first read that found the layout not what it says). 0 before any.
  uint64_t version() const { return version_; }
  // The values of the latest read; its log is empty (the entries are entry()'s).
  const raftapi::SavedState& values() const { return values_; }
  int64_t index0() const { return values_.index0; }
  // The log's last index; index0() - 1 for a log without even its base entry.
  int64_t last() const { return values_.index0 + static_cast<int64_t>(slots_.size()) - 1; }
  // REQUIRES: index0() <= index <= last().
  const raftapi::Entry& entry(int64_t index) const {
    return slots_[static_cast<size_t>(index - index0())].entry;
  }

  // What the latest read changed. Every entry above index0() and below firstChanged() is the
  // entry the read before held at that index: firstChanged() is last() + 1 when the log is as
  // it was, and index0() + 1 after the first read.
  int64_t firstChanged() const { return firstChanged_; }
  // Whether the term at index0() (that of the entry before index0() + 1) may differ from the
  // read before's.
  bool baseChanged() const { return baseChanged_; }
  // How many entries the latest read decoded (or was handed, by Take).
  size_t entriesDecoded() const { return decoded_; }

 private:
  // One entry of the log, and where its bytes end in the latest read, in a coordinate that
  // stays fixed while the entry's bytes do: byte position + origin_.
  struct Slot {
    raftapi::Entry entry;
    int64_t end = 0;
  };
  // Where the list and its elements lie in one read's bytes.
  struct Frame {
    size_t header = 0;  // where the list's header begins
    size_t first = 0;   // where element 0 begins
    size_t count = 0;   // the list's elements
    size_t end0 = 0;    // where element 0 ends
    size_t tail = 0;    // where the list ends
    // Elements 1 to aligned are, byte for byte, elements 1 to aligned of the read before (so
    // their ends follow from its); skipped holds the ends of those after them.
    size_t aligned = 0;
    std::vector<size_t> skipped;
  };

  bool readWhole(const labgob::Rope& bytes);
  // Reads bytes through the layout's log position; false, changing nothing, if they do not fit
  // it.
  bool readIncremental(const labgob::Rope& bytes);
  // Decodes the count elements of f from element `first` on into *out; false if one does not
  // decode.
  bool decodeElements(const labgob::Rope& bytes, const Frame& f, size_t first, size_t count,
                      std::vector<raftapi::Entry>* out) const;
  // Finds the list and the ends of its elements in bytes; false if bytes do not hold the list
  // where the layout says.
  bool frame(const labgob::Rope& bytes, Frame* f) const;
  // How many of the elements after element 0 of bytes (element 1 beginning at start1) are, byte
  // for byte, the elements that follow element d of the read before; at most limit.
  size_t matching(const labgob::Rope& bytes, size_t start1, int64_t d, size_t limit) const;
  // Where element k of f ends. REQUIRES: k < f.count, and the state still that of the read
  // before f's.
  size_t endOf(const Frame& f, size_t k) const;
  // Takes the values and log of a read: the log's base is `base`, and the entries after it
  // are the `kept` that followed element d of the read before (d < 0: none), then `fresh`.
  // baseSame: base is, byte for byte, the read before's element d.
  void commit(const raftapi::SavedState& values, int64_t d, raftapi::Entry base, bool baseSame, size_t kept,
              std::vector<raftapi::Entry> fresh);
  // Takes the values of a read whose log holds not even its base entry.
  void commitEmpty(const raftapi::SavedState& values);

  const raftapi::StateLayout layout_;
  bool incremental_;         // reads use the layout's log position (cleared if it proves wrong)
  EntryCache* const cache_;  // null: none

  uint64_t version_ = 0;
  raftapi::SavedState values_;  // log always empty
  std::deque<Slot> slots_;      // the log, from index0
  int64_t firstChanged_ = 1;
  bool baseChanged_ = true;
  size_t decoded_ = 0;

  // The bytes of the latest read, when it went through the log position (framed_), with the
  // coordinate of its byte 0 and of element 0's first byte. Held, they keep the pieces they
  // share with later reads from changing.
  bool framed_ = false;
  labgob::Rope bytes_;
  int64_t origin_ = 0;
  int64_t begin_ = 0;
};

}  // namespace raftbench

#endif  // RAFTBENCH_SAVED_LOG_H_
