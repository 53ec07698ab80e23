// A request answered on one stream of a multiplexed (HTTP/2) connection. Its
// handlers run on a request record of its own and answer into this record
// instead of a socket: the head as a status and fields, then the body as
// pieces (bytes, or ranges of files held open). The connection's session
// frames it once the handler is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "http/response_model.h"
#include "platform/file.h"

namespace halbek {

struct Connection;

// One piece of a body: bytes (from bytesFrom on), or a range of a file.
struct ExchangePiece {
  std::string bytes;
  std::size_t bytesFrom = 0;
  File file;  // open: the piece is its range
  std::uint64_t fileOffset = 0;
  std::uint64_t fileLeft = 0;

  std::uint64_t Left() const { return file.IsOpen() ? fileLeft : bytes.size() - bytesFrom; }
};

// A field of the head, as offsets into Exchange::fieldText (names in lower
// case, as HTTP/2 requires).
struct ExchangeField {
  std::size_t nameAt = 0;
  std::size_t nameLength = 0;
  std::size_t valueAt = 0;
  std::size_t valueLength = 0;
};

struct Exchange {
  bool secure = false;       // the connection speaks TLS (the scheme of a redirect, HTTPS for a program)
  bool headGiven = false;    // the handler gave its head
  bool bodyFollows = false;  // DATA follow the head
  bool failed = false;       // a piece could not be taken: the stream is reset
  bool cut = false;          // the body broke off: once what came is out, the stream is reset
  int code = 0;
  std::string fieldText;
  std::vector<ExchangeField> fields;
  std::deque<ExchangePiece> pieces;

  std::uint64_t Queued() const;
};

// The head of response into the connection's exchange, without the fields
// that belong to an HTTP/1.x connection; whether a body follows (none for
// HEAD, 204 and 304).
bool GiveExchangeHead(Connection& connection, const Response& response);

// What SendHttp1Response does, for a stream: the head, then a body of bytes
// or a file range (a produced body follows from its handler). false when
// the body could not be taken.
bool AnswerExchange(Connection& connection, const Response& response);

// Body bytes or a file range, in order; false when the file cannot be held.
void AddExchangeBytes(Exchange& exchange, const char* data, std::size_t size);
bool AddExchangeFile(Exchange& exchange, File& file, std::uint64_t offset, std::uint64_t count);

}  // namespace halbek
