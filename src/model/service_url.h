// URL parsing with the controller's rules (Go's net/url), so that the texts a service document
// is validated against — accepted values and error wording alike — are the same on both sides.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tollgate::model::service {

struct URL {
  std::string scheme;
  std::string opaque;
  std::string user;  // user information as written, without "@"
  bool has_user = false;
  std::string host;  // host or host:port
  std::string path;  // unescaped
  std::string raw_path;
  bool force_query = false;
  std::string raw_query;
  std::string fragment;  // unescaped
  std::string raw_fragment;

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port after the host, without ":"; empty when there is none.
  std::string Port() const;
  // The URL reassembled in its escaped form.
  std::string String() const;
};

// Absolute URLs and references alike. Errors read `parse "<text>": <reason>`.
base::Result<URL> ParseURL(std::string_view raw);

}  // namespace tollgate::model::service
