/*
 * Turns an HTTP/1.x-style Response into the record of an HTTP/2 stream. The head becomes a status
 * and lower-cased fields stored in one shared text buffer, with HTTP/1.x connection fields dropped
 * and an empty Content-Length filled from the body length. The body becomes an ordered queue of
 * pieces, either byte runs or shared file ranges. AnswerExchange calls GiveExchangeHead first and
 * adds body pieces only when it reports that a body follows.
 */
#include "http/exchange.h"

#include <charconv>

#include "config/ascii.h"
#include "http/connection.h"

namespace halbek {

namespace {

// 18446744073709551615, the largest unsigned 64-bit value, has 20 digits.
constexpr std::size_t kNumberDigits = 20;  // an unsigned 64-bit value

// Fields about an HTTP/1.x connection: an HTTP/2 message must not carry them
// (a program may name them among its own).
constexpr std::string_view kConnectionFields[] = {"connection", "keep-alive", "proxy-connection",
                                                  "transfer-encoding", "upgrade"};

bool IsConnectionField(std::string_view name) {
  for (const std::string_view field : kConnectionFields) {
    if (EqualsIgnoreCase(name, field)) return true;
  }
  return false;
}

// Fields store offsets, not pointers, because appending to fieldText may reallocate it. Only ASCII
// A to Z are lowered in the name, and the value is copied unchanged.
void AddField(Exchange& exchange, std::string_view name, std::string_view value) {
  ExchangeField field;
  field.nameAt = exchange.fieldText.size();
  field.nameLength = name.size();
  for (const char c : name) exchange.fieldText.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  field.valueAt = exchange.fieldText.size();
  field.valueLength = value.size();
  exchange.fieldText.append(value);
  exchange.fields.push_back(field);
}

}  // namespace

// A stream's record has no socket of its own, so its exchange tells whether the client connection
// uses TLS.
bool Connection::IsSecure() const { return exchange != nullptr ? exchange->secure : transport.IsTls(); }

std::uint64_t Exchange::Queued() const {
  std::uint64_t total = 0;
  for (const ExchangePiece& piece : pieces) total += piece.Left();
  return total;
}

// Clears the fields first, so a second call replaces the head rather than adding to it.
bool GiveExchangeHead(Connection& connection, const Response& response) {
  Exchange& exchange = *connection.exchange;
  const Request& request = connection.request;
  exchange.headGiven = true;
  exchange.code = response.code;
  exchange.fieldText.clear();
  exchange.fields.clear();
  char digits[kNumberDigits];
  for (const ResponseField& field : response.Fields()) {
    switch (field.role) {
      case FieldRole::kPlain:
        if (!IsConnectionField(field.name)) AddField(exchange, field.name, field.value);
        break;
      case FieldRole::kContentLength:
        // A value the handler set is kept. An empty one is filled from the body's length when
        // known, and otherwise the field is left out.
        if (!field.value.empty()) {
          AddField(exchange, field.name, field.value);
        } else if (response.body.HasLength()) {
          const char* end = std::to_chars(digits, digits + sizeof digits, response.body.length).ptr;
          AddField(exchange, field.name, {digits, static_cast<std::size_t>(end - digits)});
        }
        break;
      case FieldRole::kConnection:
      // Connection and chunked framing mean nothing on a stream and are dropped.
      case FieldRole::kChunked: break;
    }
  }
  // The fields, Content-Length included, are still given for HEAD, 204 and 304; only the body is
  // withheld.
  const bool bodyless = request.method == kMethodHead || response.code == 204 || response.code == 304;
  exchange.bodyFollows = response.body.kind != BodyKind::kNone && !bodyless;
  return exchange.bodyFollows;
}

void AddExchangeBytes(Exchange& exchange, const char* data, std::size_t size) {
  // Empty input adds no piece. Three 10-byte writes after a file range make one new 30-byte piece.
  if (size == 0) return;
  // Bytes join the bytes before them: a listing comes in many small pieces.
  if (exchange.pieces.empty() || exchange.pieces.back().file.IsOpen()) exchange.pieces.emplace_back();
  exchange.pieces.back().bytes.append(data, size);
}

bool AddExchangeFile(Exchange& exchange, File& file, std::uint64_t offset, std::uint64_t count) {
  if (count == 0) return true;
  ExchangePiece& piece = exchange.pieces.emplace_back();
  // The file is shared, not copied. If it cannot be held, the empty piece is removed and the
  // stream is marked failed.
  if (!piece.file.Share(file)) {
    exchange.pieces.pop_back();
    exchange.failed = true;
    return false;
  }
  piece.fileOffset = offset;
  piece.fileLeft = count;
  return true;
}

bool AnswerExchange(Connection& connection, const Response& response) {
  Exchange& exchange = *connection.exchange;
  // No body to send is success.
  if (!GiveExchangeHead(connection, response)) return true;
  const BodySource& body = response.body;
  if (body.kind == BodyKind::kBytes) {
    AddExchangeBytes(exchange, body.bytes.data(), body.bytes.size());
    // Counts what was queued for the access log. Other body kinds add nothing here.
    connection.request.bytesSent += static_cast<long long>(body.bytes.size());
  } else if (body.kind == BodyKind::kFile) {
    const auto length = static_cast<std::uint64_t>(body.length);
    if (!AddExchangeFile(exchange, *body.file, body.offset, length)) return false;
    connection.request.bytesSent += body.length;
  }
  return true;
}

}  // namespace halbek
