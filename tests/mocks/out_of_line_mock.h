// Mocks made once: a gmock class's machinery for all of its methods (their recorders, printers
// and matchers) is compiled wherever the virtual table of the mock, or of the NiceMock or
// StrictMock around it, is emitted. A mock whose constructor and destructor are defined in its
// own source (tests/mocks/*.cpp) has its table there alone; these wrappers do the same for
// testing::NiceMock<Mock> and testing::StrictMock<Mock>, which gmock otherwise instantiates, table
// and all, in every test source that makes one. A test source then compiles only the methods it
// sets expectations on.
//
// After the mock's class, at global scope:
//     KESTROVIA_OUT_OF_LINE_MOCK(kestrovia::test::MockFileOps)
// and in its source:
//     KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(kestrovia::test::MockFileOps)
#pragma once

#include <gmock/gmock.h>

// Behaves as gmock's own wrapper: the strictness is registered by the first (empty) base before
// the mock is made and withdrawn after it is gone, and the mock's constructors are the wrapper's.
#define KESTROVIA_OUT_OF_LINE_STRICTNESS(Strictness, Mock)                                         \
    template <>                                                                                    \
    class testing::Strictness<Mock> : private testing::internal::Strictness##Impl<Mock>,           \
                                      public Mock                                                  \
    {                                                                                              \
        using Base = Mock;                                                                         \
                                                                                                   \
    public:                                                                                        \
        using Base::Base;                                                                          \
        ~Strictness() override;                                                                    \
    };

#define KESTROVIA_OUT_OF_LINE_MOCK(Mock)                                                           \
    KESTROVIA_OUT_OF_LINE_STRICTNESS(NiceMock, Mock)                                               \
    KESTROVIA_OUT_OF_LINE_STRICTNESS(StrictMock, Mock)

#define KESTROVIA_OUT_OF_LINE_MOCK_DEFINITIONS(Mock)                                               \
    testing::NiceMock<Mock>::~NiceMock() = default;                                                \
    testing::StrictMock<Mock>::~StrictMock() = default;
