/*
 * Loads a size-bounded YAML file and turns its text into a BaseConfig. ReadConfigFile hands back
 * the text only after a trial parse, and DecodeBaseConfig parses its input again, so neither
 * depends on the other having run. Decoding walks the tree strictly first and, if that fails, once
 * more leniently; both passes go through decode, and the strict complaint survives as a warning.
 */
#include "agent/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tollgate::agent {

namespace {

// Joins with "; " and no trailing separator: {"a", "b"} gives "yaml: unmarshal errors: a; b".
std::string joinErrors(const std::vector<std::string>& errors) {
  // One line, as it ends up in a log record.
  std::string out = "yaml: unmarshal errors: ";
  for (size_t i = 0; i < errors.size(); ++i) out += (i > 0 ? "; " : "") + errors[i];
  return out;
}

// Names the node's kind for error texts. Every scalar comes out as !!str, even one that looks like
// a number. Null would too, but decode handles null before it asks.
std::string kindOf(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    default:
      return "!!str";
  }
}

// Decodes the mapping into `out`; unknown keys are errors only when `strict`.
base::Status decode(const YAML::Node& root, bool strict, BaseConfig& out) {
  std::vector<std::string> errors;
  // An empty document, or one of comments alone, is valid and leaves `out` as it was passed in.
  if (root.IsNull()) return {};
  if (!root.IsMap()) {
    std::string shown = root.IsScalar() ? " `" + root.Scalar() + "`" : "";
    return base::Fail(joinErrors({fmt::format("line {}: cannot unmarshal {}{} into BaseConfig",
                                              root.Mark().line + 1, kindOf(root), shown)}));
  }
  for (const auto& kv : root) {
    const YAML::Node& key = kv.first;
    const YAML::Node& value = kv.second;
    // A key that is itself a map or sequence gets the empty name, matches no field and is treated
    // as unknown.
    std::string name = key.IsScalar() ? key.Scalar() : "";
    std::string* field = nullptr;
    if (name == "api_key_secret") field = &out.APIKey;
    if (name == "helmdeck_url") field = &out.HelmdeckURL;
    if (name == "access_tier_name") field = &out.AccessTierName;
    if (name == "access_tier_public_address") field = &out.AccessTierPublicAddress;
    if (name == "https_proxy") field = &out.HTTPSProxy;
    int line = key.Mark().line + 1;
    if (field == nullptr) {
      if (strict)
        errors.push_back(fmt::format("line {}: field {} not found in type BaseConfig", line, name));
      // An unknown key is skipped before its value is looked at, so in the lenient pass even a
      // nested map under it does no harm.
      continue;
    }
    if (value.IsNull()) {
      // A key with nothing after it means the empty string, not an error.
      field->clear();
    } else if (value.IsScalar()) {
      *field = value.Scalar();
    } else {
      // Collected rather than returned, so one message lists every bad entry. Fields already
      // assigned stay assigned, so `out` may be half filled on failure.
      errors.push_back(fmt::format("line {}: cannot unmarshal {} into string",
                                   value.Mark().line + 1, kindOf(value)));
    }
  }
  if (!errors.empty()) return base::Fail(joinErrors(errors));
  return {};
}

}  // namespace

std::expected<std::string, ConfigReadError> ReadConfigFile(const std::string& path) {
  auto refuse = [](std::string message) {
    return std::unexpected(ConfigReadError{false, std::move(message)});
  };
  // A device is refused before it is opened (opening some has effects of its own); a pipe put
  // in place meanwhile is opened without blocking, so that it gives an error, not a start-up
  // that waits for ever.
  struct stat st {};
  // A failing stat is passed over here; open then meets the problem and words the error.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return refuse(fmt::format("{} is not a regular file", path));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since building the message may change errno.
    int err = errno;
    return std::unexpected(
        ConfigReadError{err == ENOENT, fmt::format("open {}: {}", path, std::strerror(err))});
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  if (::fstat(fd, &st) != 0) return refuse(fmt::format("stat {}: {}", path, std::strerror(errno)));
  // Checked again on the descriptor, because the path may name another file by now than the one
  // stat saw.
  if (!S_ISREG(st.st_mode)) return refuse(fmt::format("{} is not a regular file", path));
  // Exactly 1048576 bytes is still accepted; one more is refused.
  if (st.st_size > kMaxConfigFileBytes) {
    return refuse(fmt::format("{} is larger than {} bytes", path, kMaxConfigFileBytes));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse(fmt::format("read {}: {}", path, std::strerror(errno)));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // It may have grown since it was looked at.
    if (text.size() > static_cast<size_t>(kMaxConfigFileBytes)) {
      return refuse(fmt::format("{} is larger than {} bytes", path, kMaxConfigFileBytes));
    }
  }
  // Only the syntax is checked and the tree is dropped; the caller gets the raw text.
  try {
    (void)YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return std::unexpected(ConfigReadError{false, e.what()});
  }
  return text;
}

base::Result<DecodedBaseConfig> DecodeBaseConfig(std::string_view yaml_text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml_text));
  } catch (const YAML::Exception& e) {
    return base::Fail(e.what());
  }
  DecodedBaseConfig out;
  if (auto strict = decode(root, /*strict=*/true, out.config); strict)
    return out;
  else
    out.warning = strict.error().message();
  // The failed strict pass may have filled some fields, so the lenient one starts from a fresh
  // config.
  out.config = BaseConfig{};
  if (auto lenient = decode(root, /*strict=*/false, out.config); !lenient) {
    return base::Fail(lenient.error());
  }
  return out;
}

}  // namespace tollgate::agent
