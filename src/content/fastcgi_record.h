// FastCGI records: what the server writes to a responder, and a decoder for
// what the responder writes back, fed in whatever pieces its bytes arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halbek {

inline constexpr std::uint8_t kFcgiVersion = 1;
inline constexpr std::size_t kFcgiHeaderSize = 8;
inline constexpr std::size_t kFcgiMaxContent = 0xFFFF;  // the header's 16-bit length
inline constexpr std::size_t kFcgiAlignment = 8;  // records are padded to a multiple of this

// Record types.
inline constexpr std::uint8_t kFcgiBeginRequest = 1;
inline constexpr std::uint8_t kFcgiAbortRequest = 2;
inline constexpr std::uint8_t kFcgiEndRequest = 3;
inline constexpr std::uint8_t kFcgiParams = 4;
inline constexpr std::uint8_t kFcgiStdin = 5;
inline constexpr std::uint8_t kFcgiStdout = 6;
inline constexpr std::uint8_t kFcgiStderr = 7;

inline constexpr std::uint16_t kFcgiResponder = 1;  // the role of BEGIN_REQUEST
inline constexpr std::uint8_t kFcgiKeepConn = 1;    // the responder keeps the connection after END_REQUEST
inline constexpr std::uint8_t kFcgiRequestComplete = 0;  // END_REQUEST's protocol status

// BEGIN_REQUEST for a responder.
void AppendBeginRequest(std::string& out, std::uint16_t requestId, bool keepConnection);
// One name-value pair in the PARAMS encoding (lengths of one or four bytes).
void AppendNameValue(std::string& out, std::string_view name, std::string_view value);
// data as records of type, split at kFcgiMaxContent and padded to 8 bytes;
// nothing for empty data (AppendStreamEnd ends a stream).
void AppendStream(std::string& out, std::uint8_t type, std::uint16_t requestId, std::string_view data);
// The empty record that ends a stream (PARAMS, STDIN).
void AppendStreamEnd(std::string& out, std::uint8_t type, std::uint16_t requestId);
// A record's header for contentLength bytes (at most kFcgiMaxContent) and padding.
void WriteRecordHeader(char* out, std::uint8_t type, std::uint16_t requestId, std::size_t contentLength,
                       std::size_t padding);

// Reads the next pair from pairs (PARAMS content); false when the lengths
// run past its end (pairs is then left as it was).
bool ReadNameValue(std::string_view& pairs, std::string_view& name, std::string_view& value);

// What the decoder found in the bytes it was given.
struct FcgiPiece {
  enum class Kind {
    kMore,     // every byte given was taken: feed the next ones
    kContent,  // bytes of a stream record (STDOUT, STDERR, or any type the caller streams)
    kRecord,   // a whole record of another type, its content in data (cut at kFcgiSmallContent)
    kError,    // not a FastCGI record: a header with another version
  };
  Kind kind = Kind::kMore;
  std::uint8_t type = 0;
  std::uint16_t requestId = 0;
  std::string_view data;     // points into the input, or into the decoder (kRecord)
  bool streamEnd = false;    // kContent: an empty record, the end of its stream
  bool oversized = false;    // kRecord: its content was longer than kFcgiSmallContent
};

// The content kept of a record that is not streamed (END_REQUEST has 8 bytes).
inline constexpr std::size_t kFcgiSmallContent = 64;

// Takes a responder's bytes in any pieces. STDOUT and STDERR content comes
// out as it arrives, without a copy; other records whole; padding is
// skipped. After kError it stays in error.
class FcgiDecoder {
 public:
  // Takes bytes from the front of input until it has a piece to report.
  FcgiPiece Next(std::string_view& input);
  // No record is half read.
  bool AtBoundary() const { return state_ == State::kHeader && headerHave_ == 0; }

 private:
  enum class State { kHeader, kContent, kPadding, kError };
  State state_ = State::kHeader;
  unsigned char header_[kFcgiHeaderSize] = {};
  std::size_t headerHave_ = 0;
  std::uint8_t type_ = 0;
  std::uint16_t requestId_ = 0;
  std::size_t contentLeft_ = 0;
  std::size_t contentLength_ = 0;
  std::size_t paddingLeft_ = 0;
  char small_[kFcgiSmallContent] = {};
  std::size_t smallHave_ = 0;
};

// Whether records of type come out as kContent.
constexpr bool IsFcgiStream(std::uint8_t type) { return type == kFcgiStdout || type == kFcgiStderr; }

}  // namespace halbek
