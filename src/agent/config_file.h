// config.yaml: the five bootstrap keys that say how to reach Helmdeck and which access tier this
// agent serves.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "agent/settings.h"
#include "base/error.h"

namespace tollgate::agent {

struct ConfigReadError {
  bool not_found = false;
  std::string message;
};

// config.yaml holds five short keys; anything this large is not one.
inline constexpr int64_t kMaxConfigFileBytes = 1 << 20;

// Reads the file and checks that it is YAML; returns its text. Only a regular file of at most
// kMaxConfigFileBytes is read: a device, a pipe or a huge file is refused at once.
std::expected<std::string, ConfigReadError> ReadConfigFile(const std::string& path);

struct DecodedBaseConfig {
  BaseConfig config;
  // The strict decode's complaint (unknown keys), when only the lenient decode succeeded.
  std::string warning;
};

// Decodes strictly (every key must be one of the five), else leniently (unknown keys ignored).
// Fails when even the lenient decode fails, for example on a key whose value is not a scalar.
base::Result<DecodedBaseConfig> DecodeBaseConfig(std::string_view yaml_text);

}  // namespace tollgate::agent
