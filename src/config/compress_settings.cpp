/*
 * Decides which responses may be compressed. It supplies the default type patterns and checks each
 * CompressTypes word against the pattern rules. It matches a response's Content-Type against the
 * list, and resolves the Compress setting from the virtual host, then the block, then the server.
 */
#include "config/compress_settings.h"

#include "config/ascii.h"
#include "config/config.h"

namespace halbek {

std::vector<std::string> DefaultCompressTypes() {
  return {"text/*", "application/json", "application/javascript", "image/svg+xml", "application/xml",
          "application/wasm"};
}

bool IsCompressTypePattern(std::string_view pattern) {
  const std::size_t slash = pattern.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = pattern.substr(0, slash);
  const std::string_view subtype = pattern.substr(slash + 1);
  return IsToken(type) && type != "*" && (subtype == "*" || (IsToken(subtype) && subtype.find('*') == std::string_view::npos));
}

bool IsCompressibleType(const std::vector<std::string>& types, std::string_view contentType) {
  // Parameters and trailing blanks are dropped before matching, so "text/html; charset=utf-8" is
  // compared as "text/html".
  const std::size_t parameters = contentType.find(';');
  if (parameters != std::string_view::npos) contentType = contentType.substr(0, parameters);
  while (!contentType.empty() && (contentType.back() == ' ' || contentType.back() == '\t')) {
    contentType.remove_suffix(1);
  }
  const std::size_t slash = contentType.find('/');
  if (slash == std::string_view::npos) return false;
  for (const std::string& pattern : types) {
    const std::string_view p(pattern);
    if (p.ends_with("/*") ? EqualsIgnoreCase(p.substr(0, p.size() - 1), contentType.substr(0, slash + 1))
                          : EqualsIgnoreCase(p, contentType)) {
      return true;
    }
  }
  return false;
}

bool CompressEnabled(const ServerConfig& config, const ServerBlock* block, const VirtualHost* host) {
  // The nearest level that is not Unset decides; a null host or block is skipped.
  if (host != nullptr && host->compress != CompressSetting::Unset) return host->compress == CompressSetting::On;
  if (block != nullptr && block->compress != CompressSetting::Unset) return block->compress == CompressSetting::On;
  return config.compress;
}

}  // namespace halbek
