/*
 * One mutex guards the whole state: begin claims the operation once, complete stores the outcome
 * and wakes the waiters. Ask for code and document only after wait has returned true, since code
 * reads S_OK from the start.
 */
#include "operation.h"

namespace kestrovia::hyperv::hcs
{
Operation::Operation(const void* context, HCS_OPERATION_COMPLETION completion) noexcept
    : context{context}, completion{completion}
{
}

bool Operation::begin()
{
    const std::lock_guard lock{mutex};
    if (started)
        return false;
    started = true;
    return true;
}

void Operation::complete(HRESULT code, std::string document)
{
    {
        const std::lock_guard lock{mutex};
        if (done)
            return;
        done = true;
        result = code;
        result_document = std::move(document);
    }
    // Notifying and calling back happen outside the lock: a callback that asks for code or
    // document would otherwise block on the mutex its own thread holds.
    completed.notify_all();
    if (completion)
        completion(self, const_cast<void*>(context));
}

bool Operation::wait(std::optional<std::chrono::milliseconds> timeout)
{
    std::unique_lock lock{mutex};
    if (!timeout)
    {
        completed.wait(lock, [this] { return done; });
        return true;
    }
    return completed.wait_for(lock, *timeout, [this] { return done; });
}

void Operation::abandon()
{
    const std::lock_guard lock{mutex};
    // An operation that completed first does not count as abandoned.
    given_up = !done;
}

bool Operation::abandoned() const
{
    const std::lock_guard lock{mutex};
    return given_up;
}

bool Operation::begun() const
{
    const std::lock_guard lock{mutex};
    return started;
}

HRESULT Operation::code() const
{
    const std::lock_guard lock{mutex};
    return result;
}

std::string Operation::document() const
{
    const std::lock_guard lock{mutex};
    return result_document;
}
} // namespace kestrovia::hyperv::hcs
