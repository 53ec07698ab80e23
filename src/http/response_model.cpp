/*
 * Splits a status text such as "404 Not Found" into its numeric code and reason, accepting it only
 * when its first three characters are decimal digits.
 */
#include "http/response_model.h"

namespace halbek {

namespace {
constexpr std::size_t kCodeDigits = 3;
}  // namespace

bool SplitStatusText(std::string_view text, int& code, std::string_view& reason) {
  if (text.size() < kCodeDigits) return false;
  int value = 0;
  for (std::size_t i = 0; i < kCodeDigits; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  code = value;
  // "404 Not Found": the reason after the blank; "418": none.
  reason = text.size() > kCodeDigits + 1 ? text.substr(kCodeDigits + 1) : std::string_view();
  return true;
}

}  // namespace halbek
