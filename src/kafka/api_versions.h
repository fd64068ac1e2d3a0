// Which versions of the checked request kinds (Produce, Fetch, OffsetCommit, OffsetFetch) the
// codec reads and writes, and how a broker's ApiVersions answer is brought down to them.
//
// Clients choose their versions from the whole answer, not only from the entries of the kinds
// they are about to send: some infer the broker's release from entries such as DescribeAcls,
// then pick every version by that release. So the answer is lowered as a whole, to what a
// broker of the release whose versions the codec handles (0.10.0) would answer.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kafka/error.h"
#include "kafka/wire.h"

namespace tollgate::kafka {

// The highest version of a checked request kind that the codec both reads and writes; none for
// a kind whose topics are not checked.
std::optional<int16_t> HighestCheckedVersion(int16_t key);

// A checked kind that the broker serves only from a version above the highest checked one.
struct VersionFloor {
  int16_t key = 0;
  int16_t lowest = 0;
};

struct LoweredApiVersions {
  // The answer to hand the client: the same buffer when nothing changed.
  SharedBuffer frame;
  std::vector<VersionFloor> aboveChecked;
};

// A broker's ApiVersions answer (a frame with its size prefix, answering a request of
// `request_version`, in that version's layout) with every entry narrowed to the range the older
// release has for its key, and the keys that release lacks left out. Where the two ranges do not
// meet (a broker that no longer serves the older versions) the broker's own range stays; for a
// checked kind that is reported in `aboveChecked`. Tagged fields, which carry the broker's
// feature levels and no versions, are left out as that release would. A failure for a frame that
// does not read as such an answer.
Result<LoweredApiVersions> LowerApiVersions(const SharedBuffer& frame, int16_t request_version);

}  // namespace tollgate::kafka
