// Encoding and decoding in one call, for the tests of the codec and of the records that travel.
#ifndef LABGOB_CODEC_TESTING_H_
#define LABGOB_CODEC_TESTING_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "labgob/labgob.h"

namespace labgob::test {

// The bytes of v; a failure to encode fails the calling test.
template <class T>
std::string Encode(const T& v) {
  std::string out;
  Error err = EncodeToString(v, &out);
  EXPECT_FALSE(err) << err.message();
  return out;
}

// Decodes one value of bytes into *out.
template <class T>
Error DecodeFrom(std::string_view bytes, T* out) {
  LabDecoder d(bytes);
  return d.Decode(out);
}

}  // namespace labgob::test

#endif  // LABGOB_CODEC_TESTING_H_
