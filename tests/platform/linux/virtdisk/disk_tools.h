// Host disk tools for the tests of the Linux virtual-disk layer: qemu-img to make and inspect
// fixtures, qemu-io to write and check data patterns, and a qemu-io that keeps an image open as a
// running compute system does.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace kestrovia::test
{
struct ToolRun
{
    int exit_code;
    std::string output;
    std::string errors;
};

inline ToolRun run_tool(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    if (!process.waitForStarted(30000) || !process.waitForFinished(120000))
        return {-1, {}, process.errorString().toStdString()};
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput().toStdString(),
            process.readAllStandardError().toStdString()};
}

inline QString q(const std::filesystem::path& path)
{
    return QString::fromStdString(path.string());
}

inline void qemu_img(const QStringList& args)
{
    const auto run = run_tool("qemu-img", args);
    ASSERT_EQ(run.exit_code, 0) << "qemu-img " << args.join(' ').toStdString() << ": "
                                << run.errors;
}

// What qemu-img itself reads from an image.
inline boost::json::object image_info(const std::filesystem::path& path)
{
    const auto run = run_tool("qemu-img", {"info", "-U", "--output=json", q(path)});
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    if (run.exit_code != 0)
        return {};
    return boost::json::parse(run.output).as_object();
}

// Writes (or, with `read`, checks) the byte `pattern` over `length` bytes at `offset`.
inline bool qemu_io(const std::filesystem::path& path, const char* format, bool read, int pattern,
                    const char* offset, const char* length)
{
    const auto command = QStringLiteral("%1 -P %2 %3 %4")
                             .arg(read ? "read" : "write")
                             .arg(pattern)
                             .arg(offset, length);
    const auto run = run_tool("qemu-io", {"-f", format, "-c", command, q(path)});
    return run.exit_code == 0 &&
           run.output.find("Pattern verification failed") == std::string::npos;
}

// A process that holds an image open, with QEMU's locks, until it is destroyed.
class ImageHolder
{
public:
    ImageHolder(const std::filesystem::path& path, const char* format)
    {
        process.start("qemu-io", {"-f", format, q(path)});
        process.waitForStarted(30000);
        // qemu-io has taken its locks once it prompts for a command.
        process.write("help\n");
        process.waitForReadyRead(30000);
    }
    ~ImageHolder()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished(10000);
    }

private:
    QProcess process;
};
} // namespace kestrovia::test
