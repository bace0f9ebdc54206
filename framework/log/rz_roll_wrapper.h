#pragma once
// The abstract logger (RollWrapperInterface) and the base that owns a logger's roll object
// (RollWrapperBase). Every roll policy R nests `R::RollWrapperI`, derived from
// RollWrapperBase<R>, which is the direct base of RZ_Logger.

#include <cstdint>

#include "framework/base/rz_handle.h"
#include "framework/log/rz_log_stream.h"

namespace kiv {

class RollWrapperInterface {
  public:
    // Head pieces of a line, each followed by the separator. HEAD_MS_TIME takes the place of
    // HEAD_TIME when both are set.
    enum HeadFlag : uint32_t {
        HEAD_TIME = 1,     // local date and time to the second
        HEAD_THREAD = 2,   // the calling thread's numeric id
        HEAD_LEVEL = 4,    // the line's level name
        HEAD_MS_TIME = 8,  // local date and time with milliseconds
    };

    virtual ~RollWrapperInterface() = default;

    virtual LogStream kiv() = 0;    // level 6
    virtual LogStream info() = 0;   // level 4
    virtual LogStream debug() = 0;  // level 5
    virtual LogStream warn() = 0;   // level 3
    virtual LogStream error() = 0;  // level 2
    virtual LogStream any() = 0;    // level 0
    virtual LogStream stream(int32_t level) = 0;
    // Writes the roll object's queued lines now.
    virtual void roll() = 0;
};

template <typename R>
class RollWrapperBase : public RollWrapperInterface {
  public:
    RollWrapperBase() : roll_(new R) {}
    ~RollWrapperBase() override = default;

    void roll() override {
        if (!roll_) RZ_AutoPtr<R>::throwNullHandle();
        roll_->flush();
    }

    const RZ_AutoPtr<R>& getRoll() const { return roll_; }

  protected:
    RZ_AutoPtr<R> roll_;
};

}  // namespace kiv
