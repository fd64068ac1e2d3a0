// Shared, immutable records as the handlers and the subsystems hand them to each other.
#pragma once

#include <memory>
#include <vector>

namespace tollgate::model {

template <class R>
using RecordPtr = std::shared_ptr<const R>;
template <class R>
using RecordList = std::vector<RecordPtr<R>>;

}  // namespace tollgate::model
