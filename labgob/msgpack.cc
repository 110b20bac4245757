/*
 * Decodes MessagePack values by their first byte, taking the paths that the inline readers in the
 * header leave over. A method checks with Need that the bytes are there, steps past the type byte
 * and lets Be collect the big-endian payload. Failures go through Fail, which keeps the first
 * message, and from then on Need refuses everything. Skip builds on the same readers to pass over
 * a value of unknown type.
 */
#include "labgob/msgpack.h"

#include <fmt/format.h>

namespace labgob::msgpack {

bool Reader::ReadBool(bool* b) {
  if (!Need(1)) return false;
  if (*p_ == 0xc2 || *p_ == 0xc3) {
    *b = *p_++ == 0xc3;
    return true;
  }
  Fail(fmt::format("expected a boolean, found byte 0x{:02x}", *p_));
  return false;
}

bool Reader::ReadIntSlow(int64_t* v) {
  if (!Need(1)) return false;
  uint8_t t = *p_;
  if (t < 0x80) {
    *v = *p_++;
    return true;
  }
  // These bytes are the value itself in two's complement: 0xff gives -1 and 0xe0 gives -32.
  if (t >= 0xe0) {
    *v = static_cast<int8_t>(*p_++);
    return true;
  }
  int n;
  bool is_signed;
  switch (t) {
    case 0xcc:
      n = 1;
      is_signed = false;
      break;
    case 0xcd:
      n = 2;
      is_signed = false;
      break;
    case 0xce:
      n = 4;
      is_signed = false;
      break;
    case 0xcf:
      n = 8;
      is_signed = false;
      break;
    case 0xd0:
      n = 1;
      is_signed = true;
      break;
    case 0xd1:
      n = 2;
      is_signed = true;
      break;
    case 0xd2:
      n = 4;
      is_signed = true;
      break;
    case 0xd3:
      n = 8;
      is_signed = true;
      break;
    default:
      Fail(fmt::format("expected an integer, found byte 0x{:02x}", t));
      return false;
  }
  // Checks type byte and payload together, because Be itself has no bounds check.
  if (!Need(1 + static_cast<size_t>(n))) return false;
  ++p_;
  uint64_t raw = Be(n);
  if (is_signed) {
    // Moves the payload's sign bit to bit 63, so the arithmetic shift back copies it downwards.
    // For 0xd0 0xdf, n is 1 and shift 56, and 0xdf becomes -33.
    int shift = 64 - 8 * n;
    *v = static_cast<int64_t>(raw << shift) >> shift;
  } else {
    if (raw > static_cast<uint64_t>(INT64_MAX)) {
      Fail("integer overflows a signed 64-bit value");
      return false;
    }
    *v = static_cast<int64_t>(raw);
  }
  return true;
}

bool Reader::ReadUint(uint64_t* v) {
  if (!Need(1)) return false;
  uint8_t t = *p_;
  // Read here because ReadInt refuses values above INT64_MAX; the other integer forms fit in an
  // int64_t.
  if (t == 0xcf) {
    if (!Need(9)) return false;
    ++p_;
    *v = Be(8);
    return true;
  }
  int64_t s;
  if (!ReadInt(&s)) return false;
  if (s < 0) {
    Fail("negative value for an unsigned integer");
    return false;
  }
  *v = static_cast<uint64_t>(s);
  return true;
}

bool Reader::ReadDouble(double* d) {
  if (!Need(1)) return false;
  uint8_t t = *p_;
  if (t == 0xcb) {
    if (!Need(9)) return false;
    ++p_;
    uint64_t bits = Be(8);
    std::memcpy(d, &bits, 8);
    return true;
  }
  if (t == 0xca) {
    if (!Need(5)) return false;
    ++p_;
    uint32_t bits = static_cast<uint32_t>(Be(4));
    float f;
    std::memcpy(&f, &bits, 4);
    *d = f;
    return true;
  }
  // Integers are accepted too, so a whole number may arrive in integer form; beyond 2^53 the
  // conversion can round.
  int64_t i;
  if (!ReadInt(&i)) return false;
  *d = static_cast<double>(i);
  return true;
}

bool Reader::ReadStrSlow(std::string_view* s) {
  if (!Need(1)) return false;
  uint8_t t = *p_;
  size_t n;
  if ((t & 0xe0) == 0xa0) {
    ++p_;
    n = t & 0x1f;
  } else {
    int w;
    // Both str and bin types land here and differ only in the width of their length field.
    switch (t) {
      case 0xd9:
      case 0xc4:
        w = 1;
        break;
      case 0xda:
      case 0xc5:
        w = 2;
        break;
      case 0xdb:
      case 0xc6:
        w = 4;
        break;
      default:
        Fail(fmt::format("expected a string, found byte 0x{:02x}", t));
        return false;
    }
    if (!Need(1 + static_cast<size_t>(w))) return false;
    ++p_;
    n = static_cast<size_t>(Be(w));
  }
  // The length comes from the input, so it is checked before the view is made. The view points
  // into the input and is valid only as long as those bytes are.
  if (!Need(n)) return false;
  *s = std::string_view(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return true;
}

bool Reader::ReadHeader(size_t* n, uint8_t fix, uint8_t b16, uint8_t b32, size_t min_elem_bytes,
                        const char* what) {
  if (!Need(1)) return false;
  uint8_t t = *p_;
  if ((t & 0xf0) == fix) {
    ++p_;
    *n = t & 0x0f;
  } else if (t == b16 || t == b32) {
    int w = t == b16 ? 2 : 4;
    if (!Need(1 + static_cast<size_t>(w))) return false;
    ++p_;
    *n = static_cast<size_t>(Be(w));
  } else {
    Fail(fmt::format("expected {}, found byte 0x{:02x}", what, t));
    return false;
  }
  // Every element takes at least min_elem_bytes, so a count larger than what is left is a lie;
  // rejecting it bounds every allocation by the input's size.
  if (*n > Remaining() / min_elem_bytes) {
    Fail(fmt::format("{} of {} elements exceeds the input", what, *n));
    return false;
  }
  return true;
}

bool Reader::Skip() {
  if (!Need(1)) return false;
  uint8_t t = *p_;
  if (t < 0x80 || t >= 0xe0 || t == 0xc0 || t == 0xc2 || t == 0xc3) {
    ++p_;
    return true;
  }
  if ((t & 0xe0) == 0xa0 || t == 0xd9 || t == 0xda || t == 0xdb || t == 0xc4 || t == 0xc5 || t == 0xc6) {
    std::string_view s;
    return ReadStr(&s);
  }
  size_t fixed = 0;
  switch (t) {
    case 0xcc:
    case 0xd0:
      fixed = 1;
      break;
    case 0xcd:
    case 0xd1:
      fixed = 2;
      break;
    case 0xce:
    case 0xd2:
    case 0xca:
      fixed = 4;
      break;
    case 0xcf:
    case 0xd3:
    case 0xcb:
      fixed = 8;
      break;
    default:
      break;
  }
  if (fixed > 0) {
    if (!Need(1 + fixed)) return false;
    p_ += 1 + fixed;
    return true;
  }
  size_t n;
  bool is_map = (t & 0xf0) == 0x80 || t == 0xde || t == 0xdf;
  bool is_array = (t & 0xf0) == 0x90 || t == 0xdc || t == 0xdd;
  if (!is_map && !is_array) {
    Fail(fmt::format("unsupported byte 0x{:02x}", t));
    return false;
  }
  // The type byte is still unread here, since the header readers consume it themselves.
  if (is_map ? !ReadMapHeader(&n) : !ReadArrayHeader(&n)) return false;
  if (!Enter()) return false;
  // A map entry is a key and a value. ReadHeader has limited n to half the remaining bytes, so
  // doubling cannot overflow.
  size_t items = is_map ? 2 * n : n;
  for (size_t i = 0; i < items; ++i)
    if (!Skip()) break;
  // Runs after a failed element too, keeping the depth balanced; ok() then reports that failure.
  Leave();
  return ok();
}

}  // namespace labgob::msgpack
