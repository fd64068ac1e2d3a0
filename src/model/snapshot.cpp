/*
 * Creates an empty snapshot that the caller alone owns.
 */
#include "model/snapshot.h"

namespace tollgate::model::secpolicy {

std::unique_ptr<SecurityPtrInfo> NewSecurityPtrInfo() {
  return std::make_unique<SecurityPtrInfo>();
}

}  // namespace tollgate::model::secpolicy
