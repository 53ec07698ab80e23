// Settings of compression on the fly: whether a response may be compressed
// (Compress, by server, block and virtual host), for which content types
// (CompressTypes) and from which size (CompressMinSize).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halbek {

struct ServerConfig;
struct ServerBlock;
struct VirtualHost;

// Compress at a block or virtual host: Unset follows the level above it.
enum class CompressSetting : std::uint8_t { Unset, On, Off };

// Below this many bytes a body goes out as it is: a compressor's start-up
// costs more than the bytes it saves.
inline constexpr std::uint64_t kDefaultCompressMinSize = 1024;
// The bound of the compressed-file cache, in MB, when CompressCacheSize is not given.
inline constexpr int kDefaultCompressCacheSizeMb = 100;
// CompressCacheSize takes 1 MB to 1 TB.
inline constexpr int kMaxCompressCacheSizeMb = 1024 * 1024;

// Text, and the formats of the web that are text underneath (or, for wasm,
// compress as well); images, audio, video and archives are compressed already.
std::vector<std::string> DefaultCompressTypes();

// Whether a type of CompressTypes is well formed: "type/subtype" or "type/*",
// both tokens.
bool IsCompressTypePattern(std::string_view pattern);

// Whether contentType (parameters such as "; charset=" passed over, any
// case) is listed in types, "text/*" naming every text type.
bool IsCompressibleType(const std::vector<std::string>& types, std::string_view contentType);

// Compress as it holds for a virtual host of a block (either may be null):
// the host's setting, else the block's, else the server's.
bool CompressEnabled(const ServerConfig& config, const ServerBlock* block, const VirtualHost* host);

}  // namespace halbek
