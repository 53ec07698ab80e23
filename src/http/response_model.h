// One answer as every handler gives it, whatever protocol carries it: a
// status, its fields in order, and where its body comes from. A protocol's
// writer (http/http1_writer.h) serializes it and frames the body; nothing in
// the record is HTTP/1.1 text but for the few fields whose value the writer
// fills for its protocol (the roles below).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/file.h"

namespace halbek {

// Fields of a server-made answer at most (a file answer has eleven).
inline constexpr std::size_t kMaxResponseFields = 16;

// A field whose value depends on the protocol and the framing: the writer
// fills it where it stands, or leaves it out.
enum class FieldRole : std::uint8_t {
  kPlain,          // name and value as given
  kContentLength,  // the body's length: the value given (a program's own), else the body source's length
  kConnection,     // the connection's fate; HTTP/1.x alone writes it
  kChunked,        // "Transfer-Encoding: chunked", written only when the writer chunks the body
};

struct ResponseField {
  std::string_view name;
  std::string_view value;
  FieldRole role = FieldRole::kPlain;
};

enum class BodyKind : std::uint8_t {
  kNone,    // no body at all (304, 416, 204)
  kBytes,   // bytes that live until the answer is written
  kFile,    // a range of an open file
  kPipe,    // a program's output, relayed as it comes
  kStream,  // pieces the handler makes as it goes (a listing)
};

// Where the body comes from. A pipe or a stream may have no known length:
// the writer then frames it (chunked, or up to the connection's end).
struct BodySource {
  BodyKind kind = BodyKind::kNone;
  std::string_view bytes;      // kBytes
  File* file = nullptr;        // kFile
  std::uint64_t offset = 0;    // kFile: the range's first byte
  std::int64_t length = 0;     // bytes of the body; -1 while unknown (a pipe or a stream)

  static BodySource Bytes(std::string_view bytes) {
    return {BodyKind::kBytes, bytes, nullptr, 0, static_cast<std::int64_t>(bytes.size())};
  }
  static BodySource FileRange(File& file, std::uint64_t offset, std::uint64_t length) {
    return {BodyKind::kFile, {}, &file, offset, static_cast<std::int64_t>(length)};
  }
  static BodySource Produced(BodyKind kind, std::int64_t length) { return {kind, {}, nullptr, 0, length}; }
  // No body, but the length one would have (what a HEAD answer announces).
  static BodySource Announced(std::int64_t length) { return {BodyKind::kNone, {}, nullptr, 0, length}; }
  bool HasLength() const { return length >= 0; }
};

// How the keep-alive value of an HTTP/1.x answer is chosen.
enum class KeepAlive : std::uint8_t {
  kByRule,       // the keep-alive rule, with its version steps
  kByCountdown,  // the countdown alone (a redirect): no version steps
};

// The answer. Its fields live in storage the caller gives (ResponseFields on
// the stack, or a larger array for a program's head), so making one
// allocates nothing; every view must outlive the writing.
class Response {
 public:
  explicit Response(std::span<ResponseField> storage) : storage_(storage) {}

  int code = 200;
  std::string_view reason = "OK";  // may be empty ("418" from a program)
  BodySource body;
  // HTTP/1.x only: the protocol of the status line (the listing's reads
  // HTTP/1.0, and such an answer always ends with its connection), whether a
  // request line without a protocol still gets the head, and the keep-alive choice.
  bool http10 = false;
  bool headWithoutVersion = false;
  KeepAlive keepAlive = KeepAlive::kByRule;

  // false when the storage is full (the field is not added).
  bool Add(std::string_view name, std::string_view value, FieldRole role = FieldRole::kPlain) {
    if (count_ == storage_.size()) return false;
    storage_[count_++] = ResponseField{name, value, role};
    return true;
  }
  std::span<const ResponseField> Fields() const { return storage_.first(count_); }

 private:
  std::span<ResponseField> storage_;
  std::size_t count_ = 0;
};

// Room for the fields of a server-made answer.
using ResponseFields = std::array<ResponseField, kMaxResponseFields>;

// "404 Not Found" into its code and reason; false when it does not start
// with three digits (then neither is set).
bool SplitStatusText(std::string_view text, int& code, std::string_view& reason);

}  // namespace halbek
