// Whether a role names a client: a container by service account, label selectors and image
// repository and tag; a user and device by their claims. The Info operations declared in
// role.h are implemented with these.
#pragma once

#include <string_view>

#include "model/role.h"

namespace tollgate::model::role {

// "*" matches anything; "*x*" a value containing x; "*x" a suffix; "x*" a prefix; otherwise the
// whole value. Byte-exact; an empty pattern matches nothing.
bool stringWildMatch(std::string_view pattern, std::string_view value);

// The selector against the container's labels (false without a container).
bool Matches(const LabSel& selector, const ContainerEventsInfo* container);
// Any "repo:tag" entry against the container's repository and tag (false without a container).
bool Matches(const RepoTagList& patterns, const ContainerEventsInfo* container);

}  // namespace tollgate::model::role
