// What the Stavik link needs of the signing-request table: whether requests may go out now.
#pragma once

namespace tollgate::stavik {

class CSRManager {
 public:
  virtual ~CSRManager() = default;
  virtual bool Ready() const = 0;
  virtual void SetReady(bool ready) = 0;
};

}  // namespace tollgate::stavik
