// The edge between a function table and the Linux code behind it: callers of the tables expect
// result codes, never exceptions, so whatever escapes a call is logged and answered with the
// call's failure code.
#pragma once

#include <kestrovia/platform/linux/compute/service_failure.h>
#include <kestrovia/platform/linux/compute/service_text.h>
#include <kestrovia/utils/top_catch_all.h>

#include <exception>
#include <string_view>

namespace kestrovia::hyperv
{
template <typename Result, typename Call>
Result answer_or(Result failure, std::string_view category, Call&& call) noexcept
{
    try
    {
        return call();
    }
    catch (const std::exception& e)
    {
        log_unhandled_exception(category, e);
    }
    catch (...)
    {
        log_unknown_exception(category);
    }
    return failure;
}

// A call that reports its failures through an error record as well: a ServiceFailure gives its
// code and message, any other exception E_FAIL with its text (and a log line).
template <typename Call>
HRESULT answer_with_record(PWSTR* error_record, std::string_view category, Call&& call) noexcept
{
    if (error_record)
        *error_record = nullptr;
    return answer_or<HRESULT>(E_FAIL, category,
                              [&]() -> HRESULT
                              {
                                  try
                                  {
                                      return call();
                                  }
                                  catch (const ServiceFailure& failure)
                                  {
                                      logging::log_debug(category, "{}", failure.what());
                                      hand_out(error_record,
                                               error_document(failure.code(), failure.what()));
                                      return failure.code();
                                  }
                                  catch (const std::exception& e)
                                  {
                                      log_unhandled_exception(category, e);
                                      hand_out(error_record, error_document(E_FAIL, e.what()));
                                      return E_FAIL;
                                  }
                              });
}
} // namespace kestrovia::hyperv
