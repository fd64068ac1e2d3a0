// The error pages' files, compiled into the agent (see assets/embed.cmake).
#pragma once

#include <span>
#include <string_view>

namespace tollgate::web {

struct EmbeddedFile {
  std::string_view name;  // the path under the asset tree, such as "css/main.css"
  std::string_view data;
};

std::span<const EmbeddedFile> EmbeddedAssets();

}  // namespace tollgate::web
