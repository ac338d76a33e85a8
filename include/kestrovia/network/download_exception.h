// Failures of the URL downloader: a transfer that failed for good, and one that was stopped.
#pragma once

#include <kestrovia/network/base_q_exception.h>

#include <string>

namespace kestrovia
{
class DownloadException : public BaseQException<DownloadException>
{
public:
    DownloadException(const std::string& url, const std::string& cause);
};

class AbortedDownloadException : public BaseQException<AbortedDownloadException>
{
public:
    explicit AbortedDownloadException(const std::string& message);
};
} // namespace kestrovia
