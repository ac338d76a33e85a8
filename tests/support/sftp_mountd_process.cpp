/*
 * Runs the mount program as a child process through QProcess and gathers what it writes. The
 * constructor starts it, and the waits and readers move new bytes from its pipes into two growing
 * strings, so text that has arrived stays searchable in later calls.
 */
#include "support/sftp_mountd_process.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <stdexcept>

namespace kestrovia::test
{
std::string SftpMountdProcess::program()
{
    return std::string{KESTROVIA_BINARY_DIR} + "/bin/sftp_mountd";
}

SftpMountdProcess::SftpMountdProcess(const std::vector<std::string>& arguments,
                                     std::optional<std::string> key)
{
    QStringList args;
    for (const auto& argument : arguments)
        args << QString::fromStdString(argument);
    auto env = QProcessEnvironment::systemEnvironment();
    // Dropped first, so a KEY set around the test cannot reach the program when no key is given.
    env.remove(QStringLiteral("KEY"));
    if (key)
        env.insert(QStringLiteral("KEY"), QString::fromStdString(*key));
    process.setProcessEnvironment(env);
    process.start(QString::fromStdString(program()), args);
    if (!process.waitForStarted(30000))
        throw std::runtime_error("sftp_mountd does not start: " +
                                 process.errorString().toStdString());
}

SftpMountdProcess::~SftpMountdProcess()
{
    if (process.state() != QProcess::NotRunning)
    {
        process.kill();
        process.waitForFinished(30000);
    }
}

void SftpMountdProcess::collect()
{
    output += process.readAllStandardOutput().toStdString();
    errors += process.readAllStandardError().toStdString();
}

bool SftpMountdProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true)
    {
        collect();
        if (output.find(text) != std::string::npos)
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Checked after the search, so text already there is found even with a zero timeout or an
        // ended program.
        if (left.count() <= 0 || process.state() == QProcess::NotRunning)
            return false;
        // With 1200 ms left this waits at most 500, with 300 left at most 300; then the loop reads
        // and searches again.
        process.waitForReadyRead(static_cast<int>(std::min<long long>(left.count(), 500)));
    }
}

std::optional<int> SftpMountdProcess::wait_for_exit(std::chrono::milliseconds timeout)
{
    // waitForFinished() also returns false for a process that has already ended, so without the
    // state check such a program would be reported as still running.
    if (process.state() != QProcess::NotRunning &&
        !process.waitForFinished(static_cast<int>(timeout.count())))
    {
        collect();
        return std::nullopt;
    }
    collect();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

void SftpMountdProcess::terminate()
{
    process.terminate();
}

long long SftpMountdProcess::pid() const
{
    return process.processId();
}

const std::string& SftpMountdProcess::standard_output()
{
    collect();
    return output;
}

const std::string& SftpMountdProcess::standard_error()
{
    collect();
    return errors;
}
} // namespace kestrovia::test
