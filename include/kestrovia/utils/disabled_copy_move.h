// Mix-in for classes that own something and must be neither copied nor moved.
#pragma once

namespace kestrovia
{
class DisabledCopyMove
{
protected:
    DisabledCopyMove() = default;
    ~DisabledCopyMove() = default;

public:
    DisabledCopyMove(const DisabledCopyMove&) = delete;
    DisabledCopyMove(DisabledCopyMove&&) = delete;
    DisabledCopyMove& operator=(const DisabledCopyMove&) = delete;
    DisabledCopyMove& operator=(DisabledCopyMove&&) = delete;
};
} // namespace kestrovia
