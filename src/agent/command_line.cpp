/*
 * Turns the argument list into a CommandLine and builds the usage text and the config path.
 * ParseCommandLine walks the arguments once, splits an option into a name and an optional attached
 * value, then matches the name against help, dir and the hidden table in that order. It returns at
 * the first error, so a caller gets either a full result or one complaint. The functions share no
 * mutable state.
 */
#include "agent/command_line.h"

#include <fmt/format.h>

namespace tollgate::agent {

namespace {

// Options registered beside the documented ones that the parser takes and nothing reads. They
// are long-only and never listed in the usage text.
struct HiddenOption {
  std::string_view name;
  // True makes the parser consume the next argument when no value is attached. For false, an
  // attached value is accepted and dropped.
  bool takes_value;
};
constexpr HiddenOption kHiddenOptions[] = {
    {"orwickoutdir", true},
    {"orwickURL", true},
    {"orwickTLSNoVerify", false},
    {"tokenstore", true},
};

// Returns a pointer into the static table, which stays valid for the whole run, or null when no
// name matches exactly.
const HiddenOption* hiddenOption(std::string_view name) {
  for (const auto& o : kHiddenOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

}  // namespace

base::Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Everything after "--" is positional, even words that look like options: "-- -d" yields the
    // word "-d".
    if (a == "--") {
      cl.positional.insert(cl.positional.end(), args.begin() + static_cast<long>(i) + 1,
                           args.end());
      break;
    }
    // An empty argument and a lone "-" count as words, not options.
    if (a.size() < 2 || a[0] != '-') {
      cl.positional.push_back(a);
      continue;
    }
    std::string name;
    std::string value;
    bool has_value = false;
    bool is_long = a.starts_with("--");
    if (is_long) {
      std::string_view body = std::string_view(a).substr(2);
      size_t eq = body.find('=');
      // Splits at the first '=', so a value may itself contain one. Without '=', eq is npos and
      // substr takes the whole body.
      name = std::string(body.substr(0, eq));
      if (eq != std::string_view::npos) {
        value = std::string(body.substr(eq + 1));
        has_value = true;
      }
    } else {
      // A short option is one letter and the rest is its value, with one leading '=' dropped:
      // "-d/x" and "-d=/x" both give "/x". Letters cannot be bundled, so "-dh" sets the directory
      // to "h".
      name = a.substr(1, 1);
      if (a.size() > 2) {
        value = a.substr(a[2] == '=' ? 3 : 2);
        has_value = true;
      }
    }
    if (name == "h" || name == "help") {
      if (has_value) return base::Fail("option `-h, --help' cannot have an argument");
      cl.help = true;
    } else if (name == "d" || name == "dir") {
      if (!has_value) {
        if (i + 1 >= args.size()) return base::Fail("expected argument for flag `-d, --dir'");
        // The next argument is taken whatever it looks like: "-d -h" sets the directory to "-h"
        // and does not ask for help. When dir is given several times, the last one stands.
        value = args[++i];
      }
      cl.dir = value;
    } else if (const HiddenOption* hidden = is_long ? hiddenOption(name) : nullptr) {
      // Reached by long options alone; "-tokenstore" is read as the letter "t" and ends as an
      // unknown flag.
      if (hidden->takes_value && !has_value) {
        if (i + 1 >= args.size()) {
          return base::Failf("expected argument for flag `--{}'", hidden->name);
        }
        ++i;  // the value, which nothing reads
      }
    } else {
      // Names the option without its dashes or attached value, so "--bogus=1" is reported as
      // "bogus".
      return base::Failf("unknown flag `{}'", name);
    }
  }
  return cl;
}

std::string UsageText(std::string_view program, std::string_view version,
                      std::string_view revision) {
  std::string out = fmt::format("\nOrwick Tollgate {} Rev {}\n\n", version, revision);
  out += fmt::format("{} [OPTIONS] [stop-net]\n\nOptions:\n", program);
  out += fmt::format(
      "  -d, --dir=  Orwick directory containing config.yaml and other installed files "
      "(default: {})\n",
      kDefaultDir);
  out += "  -h, --help  Print command usage\n";
  out += "\nConfig File:\n Must specify a value for the 'stavik_address' parameter.\n";
  out += "\n";
  return out;
}

// Adds a slash just when dir does not end in one. An empty dir therefore gives "/config.yaml", at
// the file system root.
std::string ConfigFilePath(std::string_view dir) {
  std::string path(dir);
  path += dir.ends_with('/') ? "config.yaml" : "/config.yaml";
  return path;
}

}  // namespace tollgate::agent
