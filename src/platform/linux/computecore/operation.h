// One operation of the compute service: made by HcsCreateOperation, given to one call, completed
// once with a code and a result document, waited for by whoever holds it.
#pragma once

#include <kestrovia/platform/windows_types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace kestrovia::hyperv::hcs
{
class Operation
{
public:
    Operation(const void* context, HCS_OPERATION_COMPLETION completion) noexcept;

    // Marks the operation as given to a call; false when it was given to one before.
    bool begin();
    // The first completion counts; it calls the completion callback, when there is one.
    void complete(HRESULT code, std::string document = {});
    // True once completed; waits at most `timeout` (nothing: for ever).
    bool wait(std::optional<std::chrono::milliseconds> timeout);

    // Its caller closed it without the result: a step still running must not leave behind what
    // nobody will account for (a machine that starts after its start was given up, a saved
    // state that appears after its save was rolled back).
    void abandon();
    bool abandoned() const;

    bool begun() const;
    HRESULT code() const;
    std::string document() const;

    // The handle under which the table knows the operation, for the completion callback.
    void set_handle(HCS_OPERATION handle) noexcept { self = handle; }

private:
    const void* context;
    HCS_OPERATION_COMPLETION completion;
    HCS_OPERATION self{nullptr};

    mutable std::mutex mutex;
    std::condition_variable completed;
    bool started{false};
    bool done{false};
    bool given_up{false};
    HRESULT result{S_OK};
    std::string result_document;
};
} // namespace kestrovia::hyperv::hcs
