// A pass key: only the befriended class P can make a PrivatePass, so only P can call
// constructors that ask for one.
#pragma once

namespace kestrovia
{
template <typename P>
class PrivatePassProvider
{
public:
    class PrivatePass
    {
    private:
        constexpr PrivatePass() = default;
        friend P;
    };

    virtual ~PrivatePassProvider() = default;
};
} // namespace kestrovia
