#pragma once
// The base of an engine component bound to one resource (an engine instance; "res-global" in a
// local back-test): the name by which it finds the session server and the other components of
// its resource.

#include <string>

namespace algo {

class ResInterface {
  public:
    explicit ResInterface(std::string resName) : resName_(std::move(resName)) {}
    virtual ~ResInterface() = default;

    // The name is fixed for the component's life: a reference, so a look-up per event copies nothing.
    const std::string& getResName() const { return resName_; }

  private:
    const std::string resName_;
};

}  // namespace algo
