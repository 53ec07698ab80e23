/*
 * Encodes the records the server sends: BEGIN_REQUEST, PARAMS pairs, stream data and stream ends.
 * Each record gets an 8-byte header and zero padding up to a multiple of 8. The file also decodes
 * a responder's bytes incrementally with FcgiDecoder, a state machine over header, content and
 * padding. The decoder keeps a partial header across calls, so Next accepts bytes split anywhere.
 * Stream content is handed out as views into the input; other records are copied into a buffer of
 * at most kFcgiSmallContent bytes and reported once whole.
 */
#include "content/fastcgi_record.h"

#include <algorithm>
#include <cstring>

namespace halbek {

namespace {

constexpr std::size_t kRecordAlignment = kFcgiAlignment;
// The longest content that stays aligned without padding past kFcgiMaxContent.
constexpr std::size_t kAlignedMaxContent = kFcgiMaxContent & ~(kRecordAlignment - 1);
constexpr std::size_t kShortLengthLimit = 0x7F;  // longer lengths take four bytes

// Lengths up to 127 take one byte. Longer ones take four big-endian bytes with the top bit set as
// the marker; for example, 300 becomes 80 00 01 2C.
void AppendLength(std::string& out, std::size_t length) {
  if (length <= kShortLengthLimit) {
    out.push_back(static_cast<char>(length));
    return;
  }
  out.push_back(static_cast<char>(((length >> 24) & 0x7F) | 0x80));
  out.push_back(static_cast<char>((length >> 16) & 0xFF));
  out.push_back(static_cast<char>((length >> 8) & 0xFF));
  out.push_back(static_cast<char>(length & 0xFF));
}

// The first byte's top bit chooses the one- or four-byte form; a long form with fewer than four
// bytes left fails without consuming anything.
bool ReadLength(std::string_view& pairs, std::size_t& length) {
  if (pairs.empty()) return false;
  const auto first = static_cast<unsigned char>(pairs[0]);
  if ((first & 0x80) == 0) {
    length = first;
    pairs.remove_prefix(1);
    return true;
  }
  if (pairs.size() < 4) return false;
  length = (static_cast<std::size_t>(first & 0x7F) << 24) |
           (static_cast<std::size_t>(static_cast<unsigned char>(pairs[1])) << 16) |
           (static_cast<std::size_t>(static_cast<unsigned char>(pairs[2])) << 8) |
           static_cast<std::size_t>(static_cast<unsigned char>(pairs[3]));
  pairs.remove_prefix(4);
  return true;
}

void AppendRecord(std::string& out, std::uint8_t type, std::uint16_t requestId, std::string_view content) {
  // For 13 bytes of content: 8 - 13 % 8 = 3, so the record body is 16 bytes. For 16 bytes: (8 - 0)
  // % 8 = 0, because the outer modulo turns a padding of 8 into none.
  const std::size_t padding = (kRecordAlignment - content.size() % kRecordAlignment) % kRecordAlignment;
  char header[kFcgiHeaderSize];
  WriteRecordHeader(header, type, requestId, content.size(), padding);
  out.append(header, sizeof header);
  out.append(content);
  out.append(padding, '\0');
}

}  // namespace

void WriteRecordHeader(char* out, std::uint8_t type, std::uint16_t requestId, std::size_t contentLength,
                       std::size_t padding) {
  // Layout: version, type, request id (big-endian), content length (big-endian), padding length,
  // and one reserved zero byte.
  out[0] = static_cast<char>(kFcgiVersion);
  out[1] = static_cast<char>(type);
  out[2] = static_cast<char>(requestId >> 8);
  out[3] = static_cast<char>(requestId & 0xFF);
  out[4] = static_cast<char>((contentLength >> 8) & 0xFF);
  out[5] = static_cast<char>(contentLength & 0xFF);
  out[6] = static_cast<char>(padding);
  out[7] = 0;
}

void AppendBeginRequest(std::string& out, std::uint16_t requestId, bool keepConnection) {
  // The role is 16-bit big-endian with a high byte of 0, then the flags byte, then five reserved
  // bytes.
  const char body[8] = {0, static_cast<char>(kFcgiResponder), static_cast<char>(keepConnection ? kFcgiKeepConn : 0),
                        0, 0, 0, 0, 0};
  AppendRecord(out, kFcgiBeginRequest, requestId, std::string_view(body, sizeof body));
}

void AppendNameValue(std::string& out, std::string_view name, std::string_view value) {
  AppendLength(out, name.size());
  AppendLength(out, value.size());
  out.append(name);
  out.append(value);
}

void AppendStream(std::string& out, std::uint8_t type, std::uint16_t requestId, std::string_view data) {
  // Empty data writes no record, since an empty record would end the stream. For example, 70000
  // bytes become a record of 65528 and one of 4472, neither padded.
  while (!data.empty()) {
    const std::string_view part = data.substr(0, kAlignedMaxContent);
    AppendRecord(out, type, requestId, part);
    data.remove_prefix(part.size());
  }
}

void AppendStreamEnd(std::string& out, std::uint8_t type, std::uint16_t requestId) {
  AppendRecord(out, type, requestId, {});
}

bool ReadNameValue(std::string_view& pairs, std::string_view& name, std::string_view& value) {
  std::string_view rest = pairs;
  std::size_t nameLength = 0;
  std::size_t valueLength = 0;
  if (!ReadLength(rest, nameLength) || !ReadLength(rest, valueLength)) return false;
  // Each length is tested against what remains on its own, so nameLength + valueLength is never
  // computed unchecked.
  if (nameLength > rest.size() || valueLength > rest.size() - nameLength) return false;
  name = rest.substr(0, nameLength);
  value = rest.substr(nameLength, valueLength);
  // Only here is pairs changed; every earlier failure worked on the copy rest.
  pairs = rest.substr(nameLength + valueLength);
  return true;
}

FcgiPiece FcgiDecoder::Next(std::string_view& input) {
  FcgiPiece piece;
  for (;;) {
    switch (state_) {
      case State::kError:
        piece.kind = FcgiPiece::Kind::kError;
        return piece;
      case State::kHeader: {
        // A header may arrive split across calls; headerHave_ counts the bytes buffered so far.
        const std::size_t take = std::min(kFcgiHeaderSize - headerHave_, input.size());
        if (take == 0) return piece;  // kMore (an empty input may have no data at all)
        std::memcpy(header_ + headerHave_, input.data(), take);
        headerHave_ += take;
        input.remove_prefix(take);
        if (headerHave_ < kFcgiHeaderSize) return piece;  // kMore
        headerHave_ = 0;
        // Only the version is checked; an unknown type still decodes and comes out as kRecord for
        // the caller to pass over.
        if (header_[0] != kFcgiVersion) {
          state_ = State::kError;
          continue;
        }
        type_ = header_[1];
        // header_ is unsigned char, so these shifts work on non-negative values.
        requestId_ = static_cast<std::uint16_t>((header_[2] << 8) | header_[3]);
        contentLength_ = static_cast<std::size_t>((header_[4] << 8) | header_[5]);
        contentLeft_ = contentLength_;
        paddingLeft_ = header_[6];
        smallHave_ = 0;
        state_ = State::kContent;
        // An empty record is reported at once: for a stream type it marks streamEnd; otherwise it
        // is a kRecord with empty data.
        if (contentLength_ == 0) {
          state_ = paddingLeft_ > 0 ? State::kPadding : State::kHeader;
          piece.type = type_;
          piece.requestId = requestId_;
          if (IsFcgiStream(type_)) {
            piece.kind = FcgiPiece::Kind::kContent;
            piece.streamEnd = true;
          } else {
            piece.kind = FcgiPiece::Kind::kRecord;
          }
          return piece;
        }
        continue;
      }
      case State::kContent: {
        if (input.empty()) return piece;  // kMore
        // Stream content is handed out as far as the input reaches, so one record may come out as
        // several kContent pieces.
        const std::size_t take = std::min(contentLeft_, input.size());
        const std::string_view part = input.substr(0, take);
        input.remove_prefix(take);
        contentLeft_ -= take;
        if (contentLeft_ == 0) state_ = paddingLeft_ > 0 ? State::kPadding : State::kHeader;
        piece.type = type_;
        piece.requestId = requestId_;
        if (IsFcgiStream(type_)) {
          piece.kind = FcgiPiece::Kind::kContent;
          piece.data = part;
          return piece;
        }
        // Content past 64 bytes is consumed and dropped; oversized tells the caller.
        const std::size_t keep = std::min(part.size(), kFcgiSmallContent - smallHave_);
        if (keep > 0) std::memcpy(small_ + smallHave_, part.data(), keep);
        smallHave_ += keep;
        if (contentLeft_ > 0) continue;  // input is empty: the loop reports kMore
        piece.kind = FcgiPiece::Kind::kRecord;
        piece.data = std::string_view(small_, smallHave_);
        piece.oversized = contentLength_ > kFcgiSmallContent;
        return piece;
      }
      case State::kPadding: {
        // Padding bytes are skipped unchecked.
        const std::size_t skip = std::min(paddingLeft_, input.size());
        input.remove_prefix(skip);
        paddingLeft_ -= skip;
        if (paddingLeft_ > 0) return piece;  // kMore
        state_ = State::kHeader;
        continue;
      }
    }
  }
}

}  // namespace halbek
