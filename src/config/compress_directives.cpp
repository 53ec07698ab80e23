// The compression directives read line by line: Compress and CompressTypes.
#include "config/compress_settings.h"
#include "config/ascii.h"
#include "config/parser_values.h"
#include "config/printable.h"
#include "platform/console.h"

namespace halbek {

// Compress On|Off sets the level it is written at: the open virtual host, the
// open block, or the server.
void ApplyCompress(const ParserState& state, const char* name, const char* value, ServerConfig& config) {
  if (state.inNewServer == 0 && state.inVirtualHost == 0) {
    ApplySwitch(state, name, value, config.compress);
    return;
  }
  CompressSetting* setting = state.inVirtualHost != 0
                                 ? (state.currentVirtualHost ? &state.currentVirtualHost->compress : nullptr)
                                 : (state.currentServer ? &state.currentServer->compress : nullptr);
  bool on = false;
  if (ApplySwitch(state, name, value, on) && setting != nullptr) {
    *setting = on ? CompressSetting::On : CompressSetting::Off;
  }
}

// CompressTypes: MIME types separated by blanks. The first line replaces the
// default list, later ones add to it; a word that is not a type is reported
// and left out.
void ApplyCompressTypes(const char* name, const char* value, ParserState& state, ServerConfig& config) {
  if (!state.compressTypesGiven) {
    config.compressTypes.clear();
    state.compressTypesGiven = true;
  }
  ForEachWord(value, [&](const char* word) {
    if (IsCompressTypePattern(word)) {
      config.compressTypes.emplace_back(word);
    } else {
      ConsolePrintf("Error Line[%d]: %s %s is not a MIME type (type/subtype or type/*); it is left out\r\n",
                    state.lineNumber, name, Printable(word).c_str());
    }
    return true;
  });
}

}  // namespace halbek
